// @stomp/stompjs side of bench_stomp_broker: one measurement per run.
//   node stomp_bench.js send URL DESTINATION COUNT SIZE
//   node stomp_bench.js sub URL DESTINATION COUNT
//   node stomp_bench.js lat URL DESTINATION COUNT SIZE
// send: sends COUNT bodies of SIZE bytes; the last one asks for a RECEIPT,
// which shows the broker has read everything before it.
// sub: subscribes (ack auto) to a queue filled beforehand and counts
// messages until COUNT came or nothing came for 3 s; the span runs from the
// first message to the last.
// lat: subscribes, then sends one body and waits for it before sending the
// next, COUNT times (the first tenth warms up and is not counted).
// The last line is "result COUNT SECONDS CPU_SECONDS P50_US P99_US" (CPU of
// the whole process over the span).
'use strict';
Object.assign(global, { WebSocket: require('ws') });
const { Client } = require('@stomp/stompjs');

const [mode, url, destination, countText, sizeText] = process.argv.slice(2);
const count = Number(countText);
const size = Number(sizeText || 64);

function fail(text) {
  process.stderr.write(`stomp_bench.js: ${text}\n`);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 180000).unref();

const client = new Client({
  brokerURL: url,
  connectHeaders: { login: 'guest', passcode: 'guest', host: '/' },
  heartbeatIncoming: 0,
  heartbeatOutgoing: 0,
  reconnectDelay: 0,
  debug: () => {},
});
client.onStompError = (frame) => fail(`ERROR ${frame.headers.message || ''}`);
client.onWebSocketError = () => fail('WebSocket error');

function finish(n, seconds, cpu, p50 = 0, p99 = 0) {
  const used = process.cpuUsage(cpu);
  process.stdout.write(`result ${n} ${seconds} ${(used.user + used.system) / 1e6} ${p50} ${p99}\n`);
  client.deactivate().then(() => process.exit(0));
}

function percentile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] : 0;
}

client.onConnect = () => {
  const body = 'x'.repeat(size);
  if (mode === 'send') {
    const cpu = process.cpuUsage();
    const start = process.hrtime.bigint();
    client.watchForReceipt('end', () => finish(count, Number(process.hrtime.bigint() - start) / 1e9, cpu));
    for (let i = 1; i < count; i++) client.publish({ destination, body });
    client.publish({ destination, body, headers: { receipt: 'end' } });
  } else if (mode === 'sub') {
    let n = 0;
    let start = 0n;
    let last = 0n;
    let cpu = null;
    let idle = null;
    const done = () => {
      clearInterval(idle);
      finish(n, n > 1 ? Number(last - start) / 1e9 : 0, cpu);
    };
    client.subscribe(destination, () => {
      last = process.hrtime.bigint();
      if (n++ === 0) {
        start = last;
        cpu = process.cpuUsage();
        idle = setInterval(() => {
          if (Number(process.hrtime.bigint() - last) > 3e9) done();
        }, 200);
      }
      if (n === count) done();
    });
  } else if (mode === 'lat') {
    const warm = Math.floor(count / 10);
    const samples = [];
    let n = 0;
    let sent = 0n;
    let cpu = null;
    let start = 0n;
    const next = () => {
      sent = process.hrtime.bigint();
      client.publish({ destination, body });
    };
    client.subscribe(destination, () => {
      const now = process.hrtime.bigint();
      if (n === warm) {
        cpu = process.cpuUsage();
        start = now;
      } else if (n > warm) samples.push(Number(now - sent) / 1e3);
      if (++n <= count) return next();
      samples.sort((a, b) => a - b);
      finish(samples.length, Number(now - start) / 1e9, cpu, percentile(samples, 50), percentile(samples, 99));
    });
    next();
  } else {
    fail(`unknown mode ${mode}`);
  }
};
client.activate();
