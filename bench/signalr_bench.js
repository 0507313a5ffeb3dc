// The @microsoft/signalr side of bench_signalr: one hub connection to the
// test hub (tools/peers/signalr_server.js, hub /hub), then one measurement
// per line read on standard input:
//
//   seq    SIZE COUNT         COUNT invoke("Echo", text), one at a time
//   win    SIZE COUNT WINDOW  COUNT invoke("Echo", text), WINDOW outstanding
//   oneway SIZE COUNT         COUNT send("Echo", text) (no invocation id); done
//                             when an invoke("Invocations") that follows them
//                             reports that the hub received all of them
//   quit
//
// Each answers one line "SECONDS CPU_SECONDS DONE" (wall time, this process's
// user + system CPU time, invocations completed). SIZE is the length of the
// one text argument.
//
//   NODE_PATH=$PEERS_DIR/node/node_modules node signalr_bench.js PORT
'use strict';
const readline = require('readline');
const signalR = require('@microsoft/signalr');

const port = Number(process.argv[2] || '15100');
const connection = new signalR.HubConnectionBuilder()
  .withUrl(`http://127.0.0.1:${port}/hub`, { transport: signalR.HttpTransportType.WebSockets })
  .configureLogging(signalR.LogLevel.None)
  .build();

async function measure(run) {
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  const done = await run();
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = process.cpuUsage(cpu0);
  return `${seconds} ${(cpu.user + cpu.system) / 1e6} ${done}`;
}

function seqRun(payload, count) {
  return measure(async () => {
    let done = 0;
    for (let i = 0; i < count; i++) if ((await connection.invoke('Echo', payload)) === payload) done++;
    return done;
  });
}

function winRun(payload, count, window) {
  return measure(
    () =>
      new Promise((resolve) => {
        let sent = 0;
        let done = 0;
        let answered = 0;
        const next = () => {
          sent++;
          connection.invoke('Echo', payload).then(
            (v) => settle(v === payload),
            () => settle(false)
          );
        };
        const settle = (ok) => {
          answered++;
          if (ok) done++;
          if (answered === count) resolve(done);
          else if (sent < count) next();
        };
        for (let i = 0; i < Math.min(window, count); i++) next();
      })
  );
}

async function onewayRun(payload, count) {
  const before = await connection.invoke('Invocations');
  return measure(async () => {
    for (let i = 0; i < count; i++) connection.send('Echo', payload);
    // send() resolves when the message is handed over; the count is the
    // hub's, read after all of them (one socket: in order).
    const after = await connection.invoke('Invocations');
    return after - before - 1;
  });
}

connection
  .start()
  .then(async () => {
    process.stdout.write('ready\n');
    const lines = readline.createInterface({ input: process.stdin });
    for await (const line of lines) {
      const [mode, size, count, window] = line.trim().split(/\s+/);
      if (mode === 'quit' || !mode) break;
      const payload = 'x'.repeat(Number(size));
      let result;
      if (mode === 'seq') result = await seqRun(payload, Number(count));
      else if (mode === 'win') result = await winRun(payload, Number(count), Number(window));
      else if (mode === 'oneway') result = await onewayRun(payload, Number(count));
      else result = '0 0 0';
      process.stdout.write(result + '\n');
    }
    await connection.stop();
    process.exit(0);
  })
  .catch((e) => {
    process.stderr.write(`signalr_bench.js: ${e && e.message}\n`);
    process.exit(1);
  });
