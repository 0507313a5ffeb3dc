// WebSocket echo server for the client tests (npm ws@8), loopback only.
//
//   node ws_echo.js --host 127.0.0.1 --port 18080 [--protocol chat.v1]
//                   [--cert server.pem --key server.key]
//
// Every text and binary message is echoed unchanged, except these text
// commands, which let a test drive the server's side of a session:
//   "close:<code>"   the server starts the close handshake with <code>
//   "drop"           the server ends the TCP connection without a close frame
//   "reset"          the server resets the TCP connection (RST)
//   "badframe"       the server sends a frame with a reserved opcode
//   "burst:<n>"      the server sends the texts "0" .. "<n-1>" at once
//   "lastclose?"     the answer is how the previous session ended: the close
//                    code the server received ("1006" when the peer vanished
//                    without a close frame)
//   "lastclose?<tag>" the same for the last session whose request path was
//                    /tag/<tag>, so that tests running in parallel against one
//                    server do not see each other's sessions
'use strict';
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const host = opt('host', '127.0.0.1');
const port = Number(opt('port', '18080'));
const protocol = opt('protocol', '');
const cert = opt('cert', '');
const key = opt('key', '');

let lastClose = 'none';
const closesByTag = new Map();
const settings = {
  perMessageDeflate: false, maxPayload: 256 * 1024 * 1024,
  handleProtocols: (set) => (protocol && set.has(protocol) ? protocol : false),
};
let server = null;
if (cert && key) {
  const fs = require('fs');
  server = require('https').createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) });
  settings.server = server;
} else {
  settings.host = host;
  settings.port = port;
}
const wss = new WebSocketServer(settings);
if (server) server.listen(port, host);
wss.on('connection', (ws, req) => {
  const tagged = /^\/tag\/([^/?]+)/.exec(req.url || '');
  ws.on('close', (code) => {
    lastClose = String(code);
    if (tagged) closesByTag.set(tagged[1], String(code));
  });
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (!isBinary && data.length < 64) {
      const text = data.toString();
      if (text.startsWith('close:')) return ws.close(Number(text.slice(6)));
      if (text === 'drop') return ws._socket.end();
      if (text === 'reset') return ws._socket.resetAndDestroy();
      if (text === 'badframe') return ws._socket.write(Buffer.from([0x83, 0x00]));
      if (text.startsWith('burst:')) {
        const n = Number(text.slice(6));
        for (let i = 0; i < n; i++) ws.send(String(i));
        return;
      }
      if (text === 'lastclose?') return ws.send(lastClose);
      if (text.startsWith('lastclose?')) return ws.send(closesByTag.get(text.slice(10)) || 'none');
    }
    ws.send(data, { binary: isBinary });
  });
});
const stop = () => wss.close(() => process.exit(0)) || setTimeout(() => process.exit(0), 500);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
