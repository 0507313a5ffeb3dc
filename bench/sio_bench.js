// The socket.io-client side of bench_sio: one connection to the Socket.IO
// server, then one measurement per line read on standard input:
//
//   emit   SIZE COUNT         COUNT events "bench" without ack; done when the
//                             server's COUNT echoes arrived
//   ackseq SIZE COUNT         COUNT acknowledged emits, one at a time
//   ackwin SIZE COUNT WINDOW  COUNT acknowledged emits, WINDOW outstanding
//   quit
//
// Each answers one line "SECONDS CPU_SECONDS DONE" (wall time, this process's
// user + system CPU time, messages completed). SIZE is the length of the
// event's one string argument.
//
//   NODE_PATH=$PEERS_DIR/node/node_modules node sio_bench.js PORT
'use strict';
const readline = require('readline');
const { io } = require('socket.io-client');

const port = Number(process.argv[2] || '13000');
const socket = io(`http://127.0.0.1:${port}`, { reconnection: false, forceNew: true });

let echoes = 0;
let onEcho = null;
socket.on('bench', () => {
  echoes++;
  if (onEcho) onEcho();
});

function measure(run) {
  return new Promise((resolve) => {
    const cpu0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    run((done) => {
      const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
      const cpu = process.cpuUsage(cpu0);
      resolve(`${seconds} ${(cpu.user + cpu.system) / 1e6} ${done}`);
    });
  });
}

function emitRun(payload, count) {
  return measure((finish) => {
    echoes = 0;
    onEcho = () => {
      if (echoes === count) {
        onEcho = null;
        finish(count);
      }
    };
    for (let i = 0; i < count; i++) socket.emit('bench', payload);
  });
}

function ackSeqRun(payload, count) {
  return measure(async (finish) => {
    let done = 0;
    for (let i = 0; i < count; i++) {
      await new Promise((resolve) => socket.emit('bench', payload, () => resolve()));
      done++;
    }
    finish(done);
  });
}

function ackWinRun(payload, count, window) {
  return measure((finish) => {
    let sent = 0;
    let done = 0;
    const next = () => {
      sent++;
      socket.emit('bench', payload, () => {
        done++;
        if (done === count) finish(done);
        else if (sent < count) next();
      });
    };
    for (let i = 0; i < Math.min(window, count); i++) next();
  });
}

socket.on('connect', async () => {
  process.stdout.write('ready\n');
  const lines = readline.createInterface({ input: process.stdin });
  for await (const line of lines) {
    const [mode, size, count, window] = line.trim().split(/\s+/);
    if (mode === 'quit' || !mode) break;
    const payload = 'x'.repeat(Number(size));
    let result;
    if (mode === 'emit') result = await emitRun(payload, Number(count));
    else if (mode === 'ackseq') result = await ackSeqRun(payload, Number(count));
    else if (mode === 'ackwin') result = await ackWinRun(payload, Number(count), Number(window));
    else result = '0 0 0';
    process.stdout.write(result + '\n');
  }
  socket.close();
  process.exit(0);
});
socket.on('connect_error', (e) => {
  process.stderr.write(`sio_bench.js: ${e.message}\n`);
  process.exit(1);
});
