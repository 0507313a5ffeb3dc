// A small SignalR hub server for the hub client tests (npm ws@8), loopback only.
//
//   node signalr_server.js --host 127.0.0.1 --port 15100 [--tls-port 15101 --cert server.pem --key server.key]
//
// With --tls-port the same hub also answers over TLS (https and wss) on that port.
//
// HTTP:
//   POST /account/token          form username=zel&password=zelpass -> {"token":"..."};
//                                other credentials -> 200 {"error":"..."} without a token
//   POST <hub>/negotiate[?negotiateVersion=1]
//                                version 1: connectionId, connectionToken; version 0 (no query,
//                                or the hub /v0hub): connectionId only, used as the id
// Hubs (WebSocket transport, JSON hub protocol):
//   /hub            open hub
//   /chat           the same, for broadcasts (kept apart from the other tests' sessions)
//   /v0hub          answers every negotiation with version 0
//   /authhub        needs a token of /account/token (Authorization: Bearer, or access_token query)
//   /redirect       its negotiation redirects to /authhub with a fresh token (url + accessToken)
//   /badhandshake   answers the handshake with an error and closes
// A WebSocket request with ?id= must name a negotiated connection (else 404); one without id
// makes a new connection (negotiation skipped). A connection stays known after its socket
// closes, so a client may come back with its id.
//
// Hub methods (arguments in brackets):
//   Echo[x] -> x                 Add[a,b] -> a+b              Fail[text] -> completion error
//   ArgsHex[...] -> per argument the UTF-8 bytes of a text in hex, else its JSON type name
//   Gate[name,value] -> value, answered only after Open[name] has been answered
//   Open[name] -> "opened"       (so two calls in flight are answered out of order)
//   CallMe[method,arg] -> true, after invoking client method `method` with [arg]
//   Broadcast[method,arg] -> the number of sockets of this hub, after invoking `method` [arg]
//                             on each of them
//   AskClient[method,arg] -> the client's result of `method` [arg] (error on a client error)
//   PingMe[] -> true, after sending a ping       PingsReceived[] -> pings received so far
//   CloseMe[error] -> sends a close message with that error and ends the socket
//   ConnectionId[] -> this connection's public id  WhoAmI[] -> the token's user, or ""
//   LastCancel[] -> the invocation id of the last cancel received on this connection
//   Invocations[] -> invocations received on this connection before this one (with or without id)
//   UploadSum[stream] -> the sum of the items of a client-to-server stream
// Streams (StreamInvocation): Counter[n, delayMs] -> items 0..n-1 then a completion; a
// CancelInvocation stops it (no completion follows).
'use strict';
const http = require('http');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const host = opt('host', '127.0.0.1');
const port = Number(opt('port', '15100'));
const tlsPort = Number(opt('tls-port', '0'));
const cert = opt('cert', '');
const key = opt('key', '');

const RS = '\x1e';
const HUBS = new Set(['/hub', '/chat', '/v0hub', '/authhub', '/redirect', '/badhandshake']);
const USER = 'zel';
const PASSWORD = 'zelpass';
const tokens = new Map(); // token -> user
const connections = new Map(); // id used on the URL -> connection record
const newId = () => crypto.randomBytes(12).toString('base64url');

function sendJSON(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function bearer(req, url) {
  const auth = req.headers.authorization || '';
  if (auth.startsWith('Bearer ')) return auth.slice(7);
  return url.searchParams.get('access_token') || '';
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts).toString('utf8')));
  });
}

function newConnection(hub, user) {
  const record = { connectionId: newId(), token: newId(), hub, user, socket: null };
  return record;
}

async function onRequest(req, res) {
  const url = new URL(req.url, `http://${req.headers.host || host}`);
  const body = await readBody(req);
  if (req.method === 'POST' && url.pathname === '/account/token') {
    const form = new URLSearchParams(body);
    if (form.get('username') === USER && form.get('password') === PASSWORD) {
      const token = newId();
      tokens.set(token, USER);
      return sendJSON(res, 200, { token });
    }
    return sendJSON(res, 200, { error: 'Invalid user name or password.' });
  }
  const m = /^(.*)\/negotiate$/.exec(url.pathname);
  if (req.method === 'POST' && m && HUBS.has(m[1])) {
    const hub = m[1];
    if (hub === '/redirect') {
      const token = newId();
      tokens.set(token, USER);
      const origin = req.socket.encrypted ? `https://${host}:${tlsPort}` : `http://${host}:${port}`;
      return sendJSON(res, 200, { url: `${origin}/authhub`, accessToken: token });
    }
    let user = '';
    if (hub === '/authhub') {
      user = tokens.get(bearer(req, url)) || '';
      if (!user) return sendJSON(res, 401, { error: 'Unauthorized' });
    }
    const version = hub === '/v0hub' ? 0 : Math.min(Number(url.searchParams.get('negotiateVersion') || 0), 1);
    const record = newConnection(hub, user);
    const reply = { negotiateVersion: version, connectionId: record.connectionId };
    if (version >= 1) {
      reply.connectionToken = record.token;
      connections.set(record.token, record);
    } else {
      connections.set(record.connectionId, record);
    }
    reply.availableTransports = [{ transport: 'WebSockets', transferFormats: ['Text', 'Binary'] }];
    return sendJSON(res, 200, reply);
  }
  sendJSON(res, 404, { error: 'Not found' });
}
const server = http.createServer(onRequest);

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });

function onUpgrade(req, socket, head) {
  const url = new URL(req.url, `http://${req.headers.host || host}`);
  const refuse = (status, text) => {
    socket.end(`HTTP/1.1 ${status} ${text}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
  };
  if (!HUBS.has(url.pathname) || url.pathname === '/redirect') return refuse(404, 'Not Found');
  let user = '';
  if (url.pathname === '/authhub') {
    user = tokens.get(bearer(req, url)) || '';
    if (!user) return refuse(401, 'Unauthorized');
  }
  const id = url.searchParams.get('id');
  let record;
  if (id !== null) {
    record = connections.get(id);
    if (!record || record.hub !== url.pathname) return refuse(404, 'Not Found');
    if (record.socket) return refuse(409, 'Conflict');
  } else {
    record = newConnection(url.pathname, user);
    connections.set(record.token, record);
  }
  wss.handleUpgrade(req, socket, head, (ws) => serve(ws, record));
}
server.on('upgrade', onUpgrade);

// Open sockets that finished their handshake (Broadcast reaches them).
const sockets = new Set();

function serve(ws, record) {
  record.socket = ws;
  ws.hub = record.hub;
  const state = {
    handshaken: false,
    pings: 0,
    invocations: 0,
    lastCancel: '',
    streams: new Map(), // invocation id -> timer of a running server stream
    uploads: new Map(), // stream id -> { sum, done(sum) }
    pendingClient: new Map(), // id of our invocation of a client method -> callback(completion)
    nextClientId: 0,
  };
  const send = (message) => {
    if (ws.readyState === ws.OPEN) ws.send(JSON.stringify(message) + RS);
  };
  const complete = (id, result) => {
    if (id !== undefined && id !== null) send({ type: 3, invocationId: id, result });
  };
  const fail = (id, error) => {
    if (id !== undefined && id !== null) send({ type: 3, invocationId: id, error });
  };
  ws.on('close', () => {
    sockets.delete(ws);
    record.socket = null;
    for (const timer of state.streams.values()) clearTimeout(timer);
    state.streams.clear();
    for (const gate of gates.values()) if (gate.ws === ws) gate.dead = true;
  });
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (isBinary) return ws.close(1003, 'Binary messages are not supported.');
    const text = data.toString('utf8');
    for (const piece of text.split(RS)) {
      if (piece === '') continue;
      let message;
      try {
        message = JSON.parse(piece);
      } catch (e) {
        return ws.close(1002, 'Invalid JSON.');
      }
      if (!state.handshaken) {
        state.handshaken = true;
        if (record.hub === '/badhandshake') {
          ws.send(JSON.stringify({ error: 'Handshake refused by the test hub.' }) + RS);
          return ws.close(1000);
        }
        if (message.protocol !== 'json' || message.version !== 1) {
          ws.send(JSON.stringify({ error: `The protocol '${message.protocol}' is not supported.` }) + RS);
          return ws.close(1000);
        }
        ws.send('{}' + RS);
        sockets.add(ws);
        continue;
      }
      handle(message);
    }
  });

  function handle(message) {
    switch (message.type) {
      case 1:
        return invoke(message);
      case 4:
        return stream(message);
      case 2: {
        const upload = state.uploads.get(message.invocationId);
        if (upload) upload.sum += Number(message.item);
        return;
      }
      case 3: {
        const upload = state.uploads.get(message.invocationId);
        if (upload) {
          state.uploads.delete(message.invocationId);
          return upload.done(upload.sum);
        }
        const pending = state.pendingClient.get(message.invocationId);
        if (pending) {
          state.pendingClient.delete(message.invocationId);
          pending(message);
        }
        return;
      }
      case 5: {
        state.lastCancel = String(message.invocationId);
        const timer = state.streams.get(message.invocationId);
        if (timer) clearTimeout(timer);
        state.streams.delete(message.invocationId);
        return;
      }
      case 6:
        state.pings++;
        return;
      case 7:
        return ws.close(1000);
      default:
        send({ type: 7, error: `Unknown message type ${message.type}.` });
        return ws.close(1000);
    }
  }

  function invoke(message) {
    const id = message.invocationId;
    const a = Array.isArray(message.arguments) ? message.arguments : [];
    if (!Array.isArray(message.arguments)) {
      // A hub drops a connection that sends an invocation without its arguments.
      send({ type: 7, error: 'Invocation without arguments.' });
      return ws.close(1000);
    }
    state.invocations++;
    switch (message.target) {
      case 'Echo':
        return complete(id, a[0]);
      case 'Add':
        return complete(id, a[0] + a[1]);
      case 'Fail':
        return fail(id, String(a[0]));
      case 'ArgsHex':
        return complete(
          id,
          a.map((x) => (typeof x === 'string' ? Buffer.from(x, 'utf8').toString('hex') : x === null ? 'null' : typeof x))
        );
      case 'Gate': {
        const gate = gates.get(a[0]);
        if (gate && gate.opened) {
          gates.delete(a[0]);
          gate.answer();
          return complete(id, a[1]);
        }
        gates.set(a[0], { ws, dead: false, opened: false, answer: null, release: () => complete(id, a[1]) });
        return;
      }
      case 'Open': {
        const gate = gates.get(a[0]);
        const answer = () => complete(id, 'opened');
        if (gate && !gate.opened && gate.release) {
          gates.delete(a[0]);
          answer();
          if (!gate.dead) gate.release();
          return;
        }
        // The gate is not there yet: answer both when it comes, this one first.
        gates.set(a[0], { ws, dead: false, opened: true, answer, release: null });
        return;
      }
      case 'CallMe':
        send({ type: 1, target: String(a[0]), arguments: [a[1]] });
        return complete(id, true);
      case 'Broadcast':
        for (const other of sockets) {
          if (other.readyState === other.OPEN && other.hub === record.hub)
            other.send(JSON.stringify({ type: 1, target: String(a[0]), arguments: [a[1]] }) + RS);
        }
        return complete(id, sockets.size);
      case 'AskClient': {
        const clientId = 'c' + state.nextClientId++;
        state.pendingClient.set(clientId, (reply) => {
          if (reply.error !== undefined) fail(id, 'Client error: ' + reply.error);
          else complete(id, reply.result === undefined ? null : reply.result);
        });
        send({ type: 1, invocationId: clientId, target: String(a[0]), arguments: [a[1]] });
        return;
      }
      case 'PingMe':
        send({ type: 6 });
        return complete(id, true);
      case 'PingsReceived':
        return complete(id, state.pings);
      case 'CloseMe':
        complete(id, true);
        send({ type: 7, error: String(a[0]), allowReconnect: false });
        return ws.close(1000);
      case 'ConnectionId':
        return complete(id, record.connectionId);
      case 'WhoAmI':
        return complete(id, record.user);
      case 'Invocations':
        return complete(id, state.invocations - 1);
      case 'LastCancel':
        return complete(id, state.lastCancel);
      case 'UploadSum': {
        const streamId = Array.isArray(message.streamIds) ? message.streamIds[0] : undefined;
        if (streamId === undefined) return fail(id, 'UploadSum needs a stream.');
        state.uploads.set(streamId, { sum: 0, done: (sum) => complete(id, sum) });
        return;
      }
      default:
        return fail(id, `Unknown hub method '${message.target}'`);
    }
  }

  function stream(message) {
    const id = message.invocationId;
    const a = Array.isArray(message.arguments) ? message.arguments : [];
    if (message.target !== 'Counter') return fail(id, `Unknown stream method '${message.target}'`);
    const count = Number(a[0]) || 0;
    const delay = Number(a[1]) || 0;
    let i = 0;
    const next = () => {
      if (!state.streams.has(id)) return; // cancelled
      if (i >= count) {
        state.streams.delete(id);
        return send({ type: 3, invocationId: id });
      }
      send({ type: 2, invocationId: id, item: i++ });
      state.streams.set(id, setTimeout(next, delay));
    };
    state.streams.set(id, null);
    next();
  }
}

// Gates of Gate/Open, by name (shared by every connection).
const gates = new Map();

let tlsServer = null;
if (tlsPort && cert && key) {
  const fs = require('fs');
  tlsServer = require('https').createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, onRequest);
  tlsServer.on('upgrade', onUpgrade);
  tlsServer.listen(tlsPort, host);
}
// The plain port last: once it accepts, both do.
const listen = () => server.listen(port, host);
if (tlsServer) tlsServer.on('listening', listen);
else listen();
const stop = () => {
  for (const ws of wss.clients) ws.terminate();
  if (tlsServer) tlsServer.close();
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 500);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
