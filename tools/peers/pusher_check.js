// Runs the official Pusher client (npm pusher-js) against the test server
// (pusher_server.js), to show that the server speaks the protocol as the
// service does: connect, public, private and presence subscriptions (signed
// through the server's /auth endpoint), presence members, a server event, a
// client event between two connections, the answer to the server's ping, a
// refused authorisation and an unknown application key.
//
//   PUSHER_KEY=... node pusher_check.js --port 15200
//
// Prints "ok <step>" for each step and "all ok" at the end; exits 1 at the
// first mismatch (with the reason on stderr) and 2 when a step does not
// finish within its deadline.
'use strict';
const http = require('http');
const Pusher = require('pusher-js');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const port = Number(opt('port', '15200'));
const key = process.env.PUSHER_KEY || '';
const base = 'http://127.0.0.1:' + port;
// Quotes, a backslash, a control character and non-ASCII text in both directions.
const awkward = 'say "hi" \\ back\tslash caf\u00e9 \u20ac \ud83d\ude00';

const clients = [];
function fail(why) {
  console.error('pusher_check: ' + why);
  process.exit(1);
}
function step(name) {
  console.log('ok ' + name);
}
function within(ms, what, promise) {
  let timer;
  const deadline = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(Object.assign(new Error(what + ' timed out'), { timeout: true })), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}
function post(path, body) {
  return new Promise((resolve, reject) => {
    const text = JSON.stringify(body);
    const req = http.request(base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' } },
      (res) => {
        let data = '';
        res.on('data', (c) => (data += c));
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(data)) : reject(new Error(data))));
      });
    req.on('error', reject);
    req.end(text);
  });
}
function get(path) {
  return new Promise((resolve, reject) => {
    http.get(base + path, (res) => {
      let data = '';
      res.on('data', (c) => (data += c));
      res.on('end', () => resolve(JSON.parse(data)));
    }).on('error', reject);
  });
}
async function pongs(socketId, atLeast) {
  for (;;) {
    const list = await get('/connections');
    const conn = list.find((c) => c.socket_id === socketId);
    if (conn && conn.pongs >= atLeast) return conn.pongs;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
function client(appKey) {
  const pusher = new Pusher(appKey, {
    cluster: 'local',
    wsHost: '127.0.0.1',
    wsPort: port,
    forceTLS: false,
    enabledTransports: ['ws'],
    disableStats: true,
    channelAuthorization: { endpoint: base + '/auth', transport: 'ajax' },
  });
  clients.push(pusher);
  return pusher;
}
function connected(pusher) {
  return new Promise((resolve) => pusher.connection.bind('connected', () => resolve(pusher.connection.socket_id)));
}
function subscribed(pusher, name) {
  return new Promise((resolve, reject) => {
    const channel = pusher.subscribe(name);
    channel.bind('pusher:subscription_succeeded', (data) => resolve({ channel, data }));
    channel.bind('pusher:subscription_error', (error) => reject(new Error(name + ': ' + JSON.stringify(error))));
  });
}
function next(channel, event) {
  return new Promise((resolve) => {
    const handler = (data, meta) => {
      channel.unbind(event, handler);
      resolve({ data, meta });
    };
    channel.bind(event, handler);
  });
}

async function main() {
  if (!key) fail('PUSHER_KEY is not set');
  const a = client(key);
  const socketId = await within(10000, 'connect', connected(a));
  if (!/^\d+\.\d+$/.test(socketId)) fail('socket id ' + socketId);
  step('connect');

  await post('/ping', { socket_id: socketId });
  await within(10000, 'pong', pongs(socketId, 1));
  step('ping answered');

  const pub = await within(10000, 'public subscription', subscribed(a, 'check-public'));
  step('public subscribe');
  const triggered = next(pub.channel, 'greet');
  const sent = await post('/trigger', { channel: 'check-public', event: 'greet', data: { text: awkward } });
  if (sent.sent !== 1) fail('trigger reached ' + sent.sent + ' connections');
  const got = await within(10000, 'server event', triggered);
  if (!got.data || got.data.text !== awkward) fail('server event data ' + JSON.stringify(got.data));
  step('server event');

  const priv = await within(10000, 'private subscription', subscribed(a, 'private-check'));
  step('private subscribe');

  const presence = await within(10000, 'presence subscription', subscribed(a, 'presence-check'));
  if (presence.data.count !== 1 || presence.data.me.id !== 'user-' + socketId)
    fail('presence ' + JSON.stringify(presence.data));
  step('presence subscribe');

  // A second connection joins and leaves the presence channel: the first
  // sees the member come and go; then it receives the second's client event.
  const b = client(key);
  const socketB = await within(10000, 'second connect', connected(b));
  const added = new Promise((resolve) => presence.channel.bind('pusher:member_added', resolve));
  const presenceB = await within(10000, 'second presence subscription', subscribed(b, 'presence-check'));
  if (presenceB.data.count !== 2) fail('second presence ' + JSON.stringify(presenceB.data));
  const member = await within(10000, 'member added', added);
  if (member.id !== 'user-' + socketB || member.info.name !== 'Auth \u00e9 "user"') fail('member ' + JSON.stringify(member));
  const removed = new Promise((resolve) => presence.channel.bind('pusher:member_removed', resolve));
  b.unsubscribe('presence-check');
  const gone = await within(10000, 'member removed', removed);
  if (gone.id !== 'user-' + socketB || presence.channel.members.count !== 1) fail('member removed ' + JSON.stringify(gone));
  step('presence members');

  const privB = await within(10000, 'second private subscription', subscribed(b, 'private-check'));
  const clientEvent = next(priv.channel, 'client-hello');
  if (!privB.channel.trigger('client-hello', { text: awkward })) fail('client event not sent');
  const hello = await within(10000, 'client event', clientEvent);
  if (!hello.data || hello.data.text !== awkward) fail('client event data ' + JSON.stringify(hello.data));
  step('client event');

  const refused = await within(10000, 'refused authorisation', subscribed(a, 'private-forbidden').then(
    () => fail('a forbidden channel was subscribed'), (error) => error));
  if (!/403/.test(refused.message)) fail('refusal ' + refused.message);
  step('refused auth');

  const bad = client('no-such-key');
  const error = await within(10000, 'unknown key', new Promise((resolve) => {
    bad.connection.bind('error', (e) => resolve(e));
  }));
  // pusher-js wraps the server's pusher:error in its own WebSocketError.
  const data = (error && error.error && error.error.data) || (error && error.data);
  const code = data && data.code;
  if (code !== 4001) fail('unknown key error ' + JSON.stringify(error));
  step('unknown key');
}

main().then(() => {
  console.log('all ok');
  for (const c of clients) c.disconnect();
  process.exit(0);
}, (e) => {
  console.error('pusher_check: ' + (e && e.message));
  process.exit(e && e.timeout ? 2 : 1);
});
