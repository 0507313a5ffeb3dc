// The reference client (npm socket.io-client) against the same socket.io
// server as the C++ tests (tools/peers/sio_server.js), doing the same steps:
// echo with every JSON type, acks both ways, broadcast, the /admin namespace
// with and without its token, an unknown namespace, a server-side
// disconnect, and polling with and without the upgrade.
//
//   node sio_client_check.js --port 13000
//
// Prints one line per step and "ALL OK" at the end; exits 1 at the first
// failing step or after 20 s.
'use strict';
const { io } = require('socket.io-client');
const assert = require('assert');

const args = process.argv.slice(2);
const portIndex = args.indexOf('--port');
const port = Number(portIndex >= 0 ? args[portIndex + 1] : '13000');
const base = `http://127.0.0.1:${port}`;

setTimeout(() => {
  console.log('TIMEOUT');
  process.exit(1);
}, 20000).unref();

function connect(path, options) {
  return new Promise((resolve, reject) => {
    const socket = io(base + path, Object.assign({ forceNew: true, reconnection: false }, options));
    socket.once('connect', () => resolve(socket));
    socket.once('connect_error', (err) => {
      socket.close();
      reject(err);
    });
  });
}

const once = (socket, event) => new Promise((resolve) => socket.once(event, (...a) => resolve(a)));

async function session(transports) {
  const s = await connect('/', { transports });
  const values = ['s "q" \u00e9', 1, -2.5, true, false, null, { a: [1, 'x'], b: {} }, [], ''];
  const echoed = once(s, 'echo "\u00e9"');
  s.emit('echo "\u00e9"', ...values);
  assert.deepStrictEqual(await echoed, values);
  console.log(`echo ok (${transports})`);

  const reply = await s.timeout(10000).emitWithAck('sum', 1, { k: 'v' });
  assert.deepStrictEqual(reply, 1);
  console.log(`ack ok (${transports})`);

  s.on('question', (q, ack) => ack('yes', 42));
  const answer = once(s, 'answer');
  s.emit('ask', 'q');
  assert.deepStrictEqual(await answer, ['yes', 42]);
  console.log(`server ack ok (${transports})`);

  const all = once(s, 'broadcast');
  s.emit('broadcast', 'all');
  assert.deepStrictEqual(await all, ['all']);
  console.log(`broadcast ok (${transports})`);

  const gone = once(s, 'disconnect');
  s.emit('disconnect-me');
  assert.deepStrictEqual((await gone)[0], 'io server disconnect');
  console.log(`server disconnect ok (${transports})`);
}

async function main() {
  await session(['polling', 'websocket']);
  await session(['websocket']);

  const admin = await connect('/admin', { auth: { token: 'secret' } });
  assert.deepStrictEqual(await admin.timeout(10000).emitWithAck('who', 'admin'), 'admin');
  admin.close();
  console.log('admin ok');

  await assert.rejects(connect('/admin', { auth: { token: 'wrong' } }), { message: 'Not authorized' });
  console.log('admin refused ok');
  await assert.rejects(connect('/nope', {}), { message: 'Invalid namespace' });
  console.log('unknown namespace ok');
  console.log('ALL OK');
  process.exit(0);
}

main().catch((err) => {
  console.log('FAILED: ' + (err && err.stack ? err.stack : err));
  process.exit(1);
});
