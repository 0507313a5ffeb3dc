// Socket.IO 4 test server (npm socket.io), loopback only, for the Socket.IO
// client tests. Engine.IO protocols 3 and 4 (allowEIO3).
//
//   node sio_server.js --host 127.0.0.1 --port 13000 --cert server.pem --key server.key
//
// One process, four listeners:
//   port      plain HTTP, the server's default timings (ping 25000 / 20000 ms)
//   port + 1  the same over TLS (--cert, --key)
//   port + 2  plain, pinging every 300 ms (the client's answers are checked)
//   port + 3  plain, polling only: the handshake offers no upgrade
//
// Every event is echoed to its sender, or answered through its ack when the
// client asked for one, except these:
//   "headers"        ack: the handshake request's header fields
//   "broadcast"      sent to every socket of the namespace as "broadcast"
//   "disconnect-me"  the server ends the socket (DISCONNECT, then close)
//   "ask"            the server emits "question" with the same arguments and
//                    an ack; the client's answer comes back as "answer"
// Namespace /admin needs auth {token: "secret"} (protocol 3: the query of the
// namespace, "/admin?token=secret"); any other token is refused with
// "Not authorized".
'use strict';
const http = require('http');
const https = require('https');
const fs = require('fs');
const { Server } = require('socket.io');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const host = opt('host', '127.0.0.1');
const port = Number(opt('port', '13000'));
const cert = opt('cert', '');
const key = opt('key', '');

function setUp(io) {
  const handle = (nsp) => (socket) => {
    socket.onAny((event, ...rest) => {
      const ack = rest.length > 0 && typeof rest[rest.length - 1] === 'function' ? rest.pop() : null;
      switch (event) {
        case 'headers':
          if (ack) ack(socket.handshake.headers);
          return;
        case 'broadcast':
          nsp.emit('broadcast', ...rest);
          return;
        case 'disconnect-me':
          socket.disconnect(true);
          return;
        case 'ask':
          socket.emit('question', ...rest, (...reply) => socket.emit('answer', ...reply));
          return;
        default:
          if (ack) ack(...rest);
          else socket.emit(event, ...rest);
      }
    });
  };
  io.on('connection', handle(io.of('/')));
  const admin = io.of('/admin');
  admin.use((socket, next) => {
    const auth = socket.handshake.auth || {};
    if (auth.token === 'secret') next();
    else next(new Error('Not authorized'));
  });
  admin.on('connection', handle(admin));
}

function listen(server, listenPort, options) {
  const io = new Server(server, Object.assign({
    allowEIO3: true, maxHttpBufferSize: 1e7, cors: { origin: true },
  }, options));
  setUp(io);
  server.listen(listenPort, host);
}

listen(http.createServer(), port, {});
if (cert && key) {
  listen(https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }), port + 1, {});
}
listen(http.createServer(), port + 2, { pingInterval: 300, pingTimeout: 5000 });
listen(http.createServer(), port + 3, { transports: ['polling'], allowUpgrades: false });
