// Node ws client of bench_ws_deflate, run as a child process: permessage-
// deflate on (ws's defaults, but threshold 0 so that small messages are
// compressed too, as the other clients do). Reports its own timing on one
// line of standard output: "SECONDS MESSAGES BYTES CPU", CPU being the
// user + system seconds of this process over the timed part.
//
//   node node_client.js receive PORT SIZE COUNT     server streams COUNT messages
//   node node_client.js echo PORT FILE COUNT        COUNT round trips of FILE's text
// Module lookup: NODE_PATH must hold the node_modules that has ws 8.
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [mode, port, arg, countText] = process.argv.slice(2);
const count = Number(countText);
const ws = new WebSocket(`ws://127.0.0.1:${port}/`, {
  perMessageDeflate: { threshold: 0 },
  maxPayload: 64 * 1024 * 1024,
});
const fail = (text) => {
  process.stderr.write(`node_client: ${text}\n`);
  process.exit(1);
};
ws.on('error', (e) => fail(e.message));

ws.on('open', () => {
  if (!ws.extensions.includes('permessage-deflate')) fail('permessage-deflate not negotiated');
  ws._socket.setNoDelay(true);
  let t0 = 0;
  let cpu0 = null;
  let messages = 0;
  let bytes = 0;
  const done = () => {
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    const cpu = process.cpuUsage(cpu0);
    process.stdout.write(`${seconds} ${messages} ${bytes} ${(cpu.user + cpu.system) / 1e6}\n`);
    ws.close(1000);
  };
  if (mode === 'receive') {
    const size = Number(arg);
    ws.on('message', (data, isBinary) => {
      if (isBinary || data.length !== size) fail('wrong message');
      bytes += data.length;
      if (++messages === count) done();
    });
    t0 = process.hrtime.bigint();
    cpu0 = process.cpuUsage();
    ws.send(`zstream ${size} ${count}`);
  } else {
    const payload = fs.readFileSync(arg, 'utf8');
    const warmup = 100;
    let round = 0;
    ws.on('message', (data, isBinary) => {
      if (isBinary || data.length !== payload.length) fail('wrong echo');
      ++round;
      if (round === warmup) {
        t0 = process.hrtime.bigint();
        cpu0 = process.cpuUsage();
      }
      if (round > warmup) {
        bytes += data.length;
        ++messages;
      }
      if (round === warmup + count) return done();
      ws.send(payload);
    });
    ws.send(payload);
  }
});
