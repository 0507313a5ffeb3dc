// permessage-deflate echo server (npm ws@8) for the compression interop
// test, loopback only. It accepts whatever parameters the client offers,
// compresses every message (threshold 0) and prints its port on stdout.
'use strict';
const { WebSocketServer } = require('ws');
const wss = new WebSocketServer({
  host: '127.0.0.1', port: 0, maxPayload: 64 * 1024 * 1024,
  perMessageDeflate: { threshold: 0 },
});
wss.on('listening', () => process.stdout.write(wss.address().port + '\n'));
wss.on('connection', (ws) => {
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    // A message starting with "frag:" comes back in 1000-byte fragments
    // (one compressed message, RSV1 on the first frame only).
    if (data.length > 5 && data.subarray(0, 5).toString() === 'frag:') {
      for (let i = 0; i < data.length; i += 1000)
        ws.send(data.subarray(i, i + 1000), { binary: isBinary, fin: i + 1000 >= data.length });
    } else {
      ws.send(data, { binary: isBinary });
    }
  });
});
process.on('SIGTERM', () => process.exit(0));
