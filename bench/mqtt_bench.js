// MQTT.js side of bench_mqtt_broker: one measurement per run.
//   node mqtt_bench.js pub URL TOPIC COUNT SIZE QOS WINDOW
//   node mqtt_bench.js sub URL TOPIC COUNT
// pub: publishes COUNT messages of SIZE bytes with QOS, at most WINDOW
// unacknowledged (QoS 1 and 2); QoS 0 ends with one QoS 1 message on
// TOPIC/end whose PUBACK shows the broker has read everything before it.
// sub: subscribes at QoS 0, prints "ready", then counts messages until COUNT
// came or nothing came for 3 s.
// The last line is "result COUNT SECONDS CPU_SECONDS" (CPU of the whole process).
'use strict';
const mqtt = require('mqtt');

const [mode, url, topic, countText, sizeText, qosText, windowText] = process.argv.slice(2);
const count = Number(countText);
const size = Number(sizeText || 64);
const qos = Number(qosText || 0);
const window = Number(windowText || 64);

function fail(text) {
  process.stderr.write(`mqtt_bench.js: ${text}\n`);
  process.exit(1);
}

const client = mqtt.connect(url, { protocolVersion: 4, clean: true, reconnectPeriod: 0, keepalive: 300 });
client.on('error', (e) => fail(String(e)));
setTimeout(() => fail('timed out'), 120000).unref();

function finish(n, start, cpu) {
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const used = process.cpuUsage(cpu);
  process.stdout.write(`result ${n} ${seconds} ${(used.user + used.system) / 1e6}\n`);
  client.end(true, () => process.exit(0));
}

client.once('connect', () => {
  if (mode === 'pub') {
    const payload = Buffer.alloc(size, 'x');
    const cpu = process.cpuUsage();
    const start = process.hrtime.bigint();
    if (qos === 0) {
      for (let i = 0; i < count; i++) client.publish(topic, payload, { qos: 0 });
      client.publish(`${topic}/end`, 'e', { qos: 1 }, (e) => (e ? fail(String(e)) : finish(count, start, cpu)));
      return;
    }
    let sent = 0;
    let acked = 0;
    const onAck = (e) => {
      if (e) fail(String(e));
      if (++acked === count) finish(count, start, cpu);
      else pump();
    };
    const pump = () => {
      while (sent < count && sent - acked < window) {
        sent++;
        client.publish(topic, payload, { qos }, onAck);
      }
    };
    pump();
  } else if (mode === 'sub') {
    let n = 0;
    let start = 0n;
    let last = 0n;
    let cpu = null;
    let idle = null;
    const done = () => {
      clearInterval(idle);
      const seconds = n > 1 ? Number(last - start) / 1e9 : 0;
      const used = process.cpuUsage(cpu);
      process.stdout.write(`result ${n} ${seconds} ${(used.user + used.system) / 1e6}\n`);
      client.end(true, () => process.exit(0));
    };
    client.on('message', () => {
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
    client.subscribe(topic, { qos: 0 }, (e) => {
      if (e) fail(String(e));
      process.stdout.write('ready\n');
    });
  } else {
    fail(`unknown mode ${mode}`);
  }
});
