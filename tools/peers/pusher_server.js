// A Pusher Channels (protocol 7) test server for the client tests (npm ws@8),
// loopback only. One port serves plain and TLS connections (the first byte
// of a connection tells them apart) when --cert and --key are given.
//
//   PUSHER_KEY=... PUSHER_SECRET=... node pusher_server.js --host 127.0.0.1 --port 15200
//       [--activity-timeout 120] [--cert server.pem --key server.key]
//
// The application key and secret come from the environment, never from the
// command line (which other users can read).
//
// WebSocket: /app/KEY?protocol=7. An unknown key gets pusher:error 4001 and
// a close with 4001; a missing protocol closes with 4008, another version
// than 7 with 4007. Then pusher:connection_established (socket id, activity
// time-out); pusher:ping is answered with pusher:pong; pusher:subscribe to a
// public, private- or presence- channel, the latter two with their
// signatures verified (HMAC-SHA256 with the secret of
// "SOCKET_ID:CHANNEL[:CHANNEL_DATA]"); a bad one gets pusher:error 4009.
// pusher_internal:subscription_succeeded (presence: ids, hash, count),
// member_added / member_removed to the other members; client-* events on
// subscribed private and presence channels are relayed to the other
// subscribers (with user_id on presence channels).
//
// HTTP on the same port, for the tests:
//   POST /trigger {"channel","event","data"[,"socket_id"]}  a server event (data
//        not a string is sent as its JSON text); the socket_id is left out
//   POST /auth    socket_id=..&channel_name=.. (form)  {"auth":..} signed with
//        the secret ({"auth","channel_data"} for presence: user "user-SOCKET_ID");
//        a channel name containing "forbidden" is refused with 403
//   POST /send    {"socket_id","text"}  sends the text as it is
//   POST /ping    {"socket_id"}  sends pusher:ping
//   POST /close   {"socket_id","code","reason"}  closes with that code
//   GET  /connections  [{"socket_id","pings","pongs","channels":[..],"client_events":[..]}]
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const host = opt('host', '127.0.0.1');
const port = Number(opt('port', '15200'));
const activityTimeout = Number(opt('activity-timeout', '120'));
const certFile = opt('cert', '');
const keyFile = opt('key', '');
const appKey = process.env.PUSHER_KEY || '';
const appSecret = process.env.PUSHER_SECRET || '';
if (!appKey || !appSecret) {
  console.error('pusher_server: PUSHER_KEY and PUSHER_SECRET must be set');
  process.exit(2);
}

const sockets = new Map(); // socket id -> connection state
const channels = new Map(); // channel name -> Set of socket ids

const hmac = (text) => crypto.createHmac('sha256', appSecret).update(text, 'utf8').digest('hex');
const send = (ws, event, data, channel) => {
  const message = { event };
  if (channel !== undefined) message.channel = channel;
  message.data = data;
  ws.send(JSON.stringify(message));
};
const sameText = (a, b) => {
  const x = Buffer.from(String(a), 'utf8'), y = Buffer.from(String(b), 'utf8');
  return x.length === y.length && crypto.timingSafeEqual(x, y);
};
const isPrivate = (name) => name.startsWith('private-');
const isPresence = (name) => name.startsWith('presence-');
const validName = (name) => typeof name === 'string' && /^[A-Za-z0-9_\-=@,.;]{1,164}$/.test(name);

function members(name) {
  const hash = {};
  for (const id of channels.get(name) || []) {
    const member = sockets.get(id).presence.get(name);
    if (member) hash[member.user_id] = member.user_info === undefined ? null : member.user_info;
  }
  return hash;
}

function others(name, exceptId) {
  const out = [];
  for (const id of channels.get(name) || []) if (id !== exceptId) out.push(sockets.get(id));
  return out;
}

function subscribe(conn, data) {
  const name = data && data.channel;
  if (!validName(name)) return send(conn.ws, 'pusher:error', { code: null, message: 'Invalid channel name' });
  let member = null;
  if (isPrivate(name) || isPresence(name)) {
    const channelData = isPresence(name) ? data.channel_data : undefined;
    if (isPresence(name)) {
      try {
        member = JSON.parse(channelData);
      } catch (e) {
        member = null;
      }
      if (!member || member.user_id === undefined || member.user_id === null)
        return send(conn.ws, 'pusher:error', { code: null, message: 'Invalid channel_data' });
      member.user_id = String(member.user_id);
    }
    const signed = conn.id + ':' + name + (isPresence(name) ? ':' + channelData : '');
    if (typeof data.auth !== 'string' || !sameText(data.auth, appKey + ':' + hmac(signed))) {
      return send(conn.ws, 'pusher:error', {
        code: 4009,
        message: 'Invalid signature: Expected HMAC SHA256 hex digest of ' + signed,
      });
    }
  }
  if (!channels.has(name)) channels.set(name, new Set());
  const set = channels.get(name);
  let newMember = false;
  if (member) {
    newMember = !Object.prototype.hasOwnProperty.call(members(name), member.user_id);
    conn.presence.set(name, member);
  }
  set.add(conn.id);
  conn.channels.add(name);
  if (member) {
    const hash = members(name);
    const ids = Object.keys(hash);
    send(conn.ws, 'pusher_internal:subscription_succeeded',
      JSON.stringify({ presence: { ids, hash, count: ids.length } }), name);
    if (newMember) {
      const added = { user_id: member.user_id };
      if (member.user_info !== undefined) added.user_info = member.user_info;
      for (const other of others(name, conn.id))
        send(other.ws, 'pusher_internal:member_added', JSON.stringify(added), name);
    }
  } else {
    send(conn.ws, 'pusher_internal:subscription_succeeded', '{}', name);
  }
}

function unsubscribe(conn, name) {
  const set = channels.get(name);
  if (!set || !set.delete(conn.id)) return;
  conn.channels.delete(name);
  const member = conn.presence.get(name);
  conn.presence.delete(name);
  if (set.size === 0) channels.delete(name);
  if (member && !Object.prototype.hasOwnProperty.call(members(name), member.user_id)) {
    for (const other of others(name, conn.id))
      send(other.ws, 'pusher_internal:member_removed', JSON.stringify({ user_id: member.user_id }), name);
  }
}

function clientEvent(conn, message) {
  const name = message.channel;
  if (!(isPrivate(name) || isPresence(name)) || !conn.channels.has(name)) {
    return send(conn.ws, 'pusher:error', {
      code: null,
      message: 'Client event rejected - only supported on private and presence channels',
    });
  }
  conn.clientEvents.push({ event: message.event, channel: name, data: message.data });
  const out = { event: message.event, channel: name, data: message.data };
  const member = conn.presence.get(name);
  if (member) out.user_id = member.user_id;
  const text = JSON.stringify(out);
  for (const other of others(name, conn.id)) other.ws.send(text);
}

function onMessage(conn, raw) {
  let message;
  try {
    message = JSON.parse(raw);
  } catch (e) {
    return send(conn.ws, 'pusher:error', { code: null, message: 'Invalid JSON' });
  }
  if (!message || typeof message.event !== 'string')
    return send(conn.ws, 'pusher:error', { code: null, message: 'Missing event' });
  const event = message.event;
  if (event === 'pusher:ping') {
    conn.pings++;
    send(conn.ws, 'pusher:pong', {});
  } else if (event === 'pusher:pong') {
    conn.pongs++;
  } else if (event === 'pusher:subscribe') {
    subscribe(conn, message.data);
  } else if (event === 'pusher:unsubscribe') {
    unsubscribe(conn, message.data && message.data.channel);
  } else if (event.startsWith('client-')) {
    clientEvent(conn, message);
  } else {
    send(conn.ws, 'pusher:error', { code: null, message: 'Unsupported event ' + event });
  }
}

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 1024 * 1024 });

wss.on('connection', (ws, req) => {
  ws.on('error', () => {});
  const url = new URL(req.url, 'http://localhost');
  const match = /^\/app\/([^/]+)$/.exec(url.pathname);
  const key = match ? decodeURIComponent(match[1]) : '';
  if (key !== appKey) {
    send(ws, 'pusher:error', { code: 4001, message: 'Could not find app by key ' + key });
    return ws.close(4001, 'App not found');
  }
  const protocol = url.searchParams.get('protocol');
  if (protocol === null) return ws.close(4008, 'No protocol version supplied');
  if (protocol !== '7') return ws.close(4007, 'Unsupported protocol version');
  const id = crypto.randomInt(1, 1e9) + '.' + crypto.randomInt(1, 1e9);
  const conn = { id, ws, channels: new Set(), presence: new Map(), pings: 0, pongs: 0, clientEvents: [] };
  sockets.set(id, conn);
  ws.on('message', (data, isBinary) => {
    if (isBinary) return send(ws, 'pusher:error', { code: null, message: 'Binary frames are not supported' });
    onMessage(conn, data.toString('utf8'));
  });
  ws.on('close', () => {
    for (const name of [...conn.channels]) unsubscribe(conn, name);
    sockets.delete(id);
  });
  send(ws, 'pusher:connection_established', JSON.stringify({ socket_id: id, activity_timeout: activityTimeout }));
});

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > 1024 * 1024) reject(new Error('body too large'));
      else parts.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
    req.on('error', reject);
  });
}

function reply(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

async function onRequest(req, res) {
  const url = new URL(req.url, 'http://localhost');
  try {
    if (req.method === 'GET' && url.pathname === '/connections') {
      return reply(res, 200, [...sockets.values()].map((c) => ({
        socket_id: c.id, pings: c.pings, pongs: c.pongs, channels: [...c.channels], client_events: c.clientEvents,
      })));
    }
    if (req.method !== 'POST') return reply(res, 404, { error: 'not found' });
    const body = await readBody(req);
    if (url.pathname === '/auth') {
      const form = new URLSearchParams(body);
      const socketId = form.get('socket_id'), name = form.get('channel_name');
      if (!socketId || !validName(name) || !(isPrivate(name) || isPresence(name)))
        return reply(res, 400, { error: 'socket_id and a private or presence channel_name are required' });
      if (name.includes('forbidden')) return reply(res, 403, { error: 'forbidden' });
      if (isPresence(name)) {
        const user = { user_id: 'user-' + socketId, user_info: { name: 'Auth \u00e9 "user"' } };
        const channelData = JSON.stringify(user);
        return reply(res, 200, {
          auth: appKey + ':' + hmac(socketId + ':' + name + ':' + channelData), channel_data: channelData,
        });
      }
      return reply(res, 200, { auth: appKey + ':' + hmac(socketId + ':' + name) });
    }
    const json = body ? JSON.parse(body) : {};
    if (url.pathname === '/trigger') {
      if (!validName(json.channel) || typeof json.event !== 'string') return reply(res, 400, { error: 'bad event' });
      const data = typeof json.data === 'string' ? json.data : JSON.stringify(json.data);
      let sent = 0;
      for (const conn of others(json.channel, json.socket_id)) {
        send(conn.ws, json.event, data, json.channel);
        sent++;
      }
      return reply(res, 200, { ok: true, sent });
    }
    const conn = sockets.get(json.socket_id);
    if (!conn) return reply(res, 404, { error: 'no such socket' });
    if (url.pathname === '/send') conn.ws.send(String(json.text));
    else if (url.pathname === '/ping') send(conn.ws, 'pusher:ping', {});
    else if (url.pathname === '/close') conn.ws.close(Number(json.code), String(json.reason || ''));
    else return reply(res, 404, { error: 'not found' });
    return reply(res, 200, { ok: true });
  } catch (e) {
    return reply(res, 400, { error: String(e.message) });
  }
}

const upgrade = (req, socket, head) => {
  socket.on('error', () => {});
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
};
const plain = http.createServer(onRequest);
plain.on('upgrade', upgrade);
let secure = null;
if (certFile && keyFile) {
  secure = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, onRequest);
  secure.on('upgrade', upgrade);
}
// One listening port: a TLS client speaks first with a handshake record (22).
net.createServer((socket) => {
  socket.on('error', () => {});
  socket.once('data', (first) => {
    socket.pause();
    socket.unshift(first);
    (secure && first[0] === 22 ? secure : plain).emit('connection', socket);
    process.nextTick(() => socket.resume());
  });
}).listen(port, host);
