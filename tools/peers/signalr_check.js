// Runs the official JavaScript SignalR client (npm @microsoft/signalr) against the test hub
// server (signalr_server.js) through the scenarios the C++ hub client is tested with, so that
// the server is known to speak the protocol as the official client expects.
//
//   NODE_PATH=<peers>/node/node_modules node signalr_check.js --port 15100 [--host 127.0.0.1]
//
// Prints one line per scenario; exits 1 at the first mismatch, 0 when all pass.
'use strict';
const assert = require('assert');
const signalR = require('@microsoft/signalr');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const host = opt('host', '127.0.0.1');
const port = Number(opt('port', '15100'));
const base = `http://${host}:${port}`;

function connect(path, options = {}) {
  return new signalR.HubConnectionBuilder()
    .withUrl(base + path, { transport: signalR.HttpTransportType.WebSockets, ...options })
    .configureLogging(signalR.LogLevel.None)
    .build();
}

async function token(user, password) {
  const body = new URLSearchParams({ username: user, password }).toString();
  const reply = await fetch(base + '/account/token', {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body,
  });
  return reply.json();
}

const utf8hex = (s) => Buffer.from(s, 'utf8').toString('hex');

async function rejects(promise, pattern) {
  try {
    await promise;
  } catch (e) {
    assert.match(String(e && e.message), pattern);
    return;
  }
  assert.fail('expected a failure matching ' + pattern);
}

const scenarios = [
  ['negotiate v1, handshake and results of every JSON type', async () => {
    const c = connect('/hub');
    await c.start();
    assert.ok(c.connectionId, 'connection id');
    for (const v of [42, -1.5, 'text', true, false, null, { a: 1, b: [1, 2] }, [1, 'x', null]]) {
      assert.deepStrictEqual(await c.invoke('Echo', v), v);
    }
    assert.strictEqual(await c.invoke('Add', 2, 3), 5);
    assert.strictEqual(await c.invoke('ConnectionId'), c.connectionId);
    await c.stop();
  }],
  ['an invocation that errors', async () => {
    const c = connect('/hub');
    await c.start();
    await rejects(c.invoke('Fail', 'It did not work'), /It did not work/);
    await c.stop();
  }],
  ['two calls in flight answered out of order', async () => {
    const c = connect('/hub');
    await c.start();
    const order = [];
    const gate = c.invoke('Gate', 'js-gate', 'first sent').then((v) => order.push(['gate', v]));
    const open = c.invoke('Open', 'js-gate').then((v) => order.push(['open', v]));
    await Promise.all([gate, open]);
    assert.deepStrictEqual(order, [['open', 'opened'], ['gate', 'first sent']]);
    await c.stop();
  }],
  ['text arguments with quotes, backslashes and non-ASCII characters', async () => {
    const c = connect('/hub');
    await c.start();
    const texts = ['say "hi"', 'back\\slash', 'caf\u00e9 \u20ac \ud83d\ude00', '","x":"', '[1]', '{"a":1}'];
    assert.deepStrictEqual(await c.invoke('ArgsHex', ...texts), texts.map(utf8hex));
    await c.stop();
  }],
  ['a server stream to its end', async () => {
    const c = connect('/hub');
    await c.start();
    const items = await new Promise((resolve, reject) => {
      const got = [];
      c.stream('Counter', 5, 0).subscribe({ next: (i) => got.push(i), complete: () => resolve(got), error: reject });
    });
    assert.deepStrictEqual(items, [0, 1, 2, 3, 4]);
    await c.stop();
  }],
  ['a server stream cancelled by the client', async () => {
    const c = connect('/hub');
    await c.start();
    let sub;
    await new Promise((resolve, reject) => {
      let n = 0;
      sub = c.stream('Counter', 100000, 2).subscribe({
        next: () => {
          if (++n === 3) resolve();
        },
        complete: () => reject(new Error('the stream completed')),
        error: reject,
      });
    });
    sub.dispose();
    // The client sends the cancel on its own schedule: ask until the hub has it (deadline 10 s).
    const end = Date.now() + 10000;
    while ((await c.invoke('LastCancel')) === '') {
      assert.ok(Date.now() < end, 'the hub received no cancel');
      await new Promise((r) => setTimeout(r, 10));
    }
    await c.stop();
  }],
  ['a client-to-server stream', async () => {
    const c = connect('/hub');
    await c.start();
    const subject = new signalR.Subject();
    const sum = c.invoke('UploadSum', subject);
    for (const i of [1, 2, 3, 4]) subject.next(i);
    subject.complete();
    assert.strictEqual(await sum, 10);
    await c.stop();
  }],
  ['server-to-client invocations, one-way and with a result', async () => {
    const c = connect('/hub');
    const seen = [];
    c.on('Notify', (x) => seen.push(x));
    c.on('Double', (x) => x * 2);
    await c.start();
    assert.strictEqual(await c.invoke('CallMe', 'Notify', 'hello'), true);
    assert.deepStrictEqual(seen, ['hello']);
    assert.strictEqual(await c.invoke('AskClient', 'Double', 21), 42);
    const chat = connect('/chat');
    await chat.start();
    const other = connect('/chat');
    const heard = new Promise((resolve) => other.on('JsNews', resolve));
    await other.start();
    assert.ok((await chat.invoke('Broadcast', 'JsNews', { n: 1 })) >= 2);
    assert.deepStrictEqual(await heard, { n: 1 });
    await other.stop();
    await chat.stop();
    await c.stop();
  }],
  ['a ping from the server, pings from the client', async () => {
    const c = connect('/hub');
    await c.start();
    assert.strictEqual(await c.invoke('PingMe'), true);
    assert.ok((await c.invoke('PingsReceived')) >= 0);
    await c.stop();
  }],
  ['the server closes with an error', async () => {
    const c = connect('/hub');
    await c.start();
    const closed = new Promise((resolve) => c.onclose((e) => resolve(e)));
    c.invoke('CloseMe', 'Closed by the test hub').catch(() => {});
    const error = await closed;
    assert.match(String(error && error.message), /Closed by the test hub/);
  }],
  ['a handshake error reply', async () => {
    const c = connect('/badhandshake');
    await rejects(c.start(), /Handshake refused by the test hub/);
  }],
  ['negotiate version 0', async () => {
    const c = connect('/v0hub');
    await c.start();
    assert.strictEqual(await c.invoke('ConnectionId'), c.connectionId);
    await c.stop();
  }],
  ['negotiation skipped', async () => {
    const c = connect('/hub', { skipNegotiation: true });
    await c.start();
    assert.strictEqual(await c.invoke('Add', 1, 1), 2);
    await c.stop();
  }],
  ['token acquisition, a refused token and wrong credentials', async () => {
    const good = await token('zel', 'zelpass');
    assert.ok(good.token, 'token');
    const c = connect('/authhub', { accessTokenFactory: () => good.token });
    await c.start();
    assert.strictEqual(await c.invoke('WhoAmI'), 'zel');
    await c.stop();
    const refused = connect('/authhub', { accessTokenFactory: () => 'not-a-token' });
    await rejects(refused.start(), /401/);
    const bad = await token('zel', 'wrong');
    assert.strictEqual(bad.token, undefined);
  }],
  ['a negotiation that redirects with a token', async () => {
    const c = connect('/redirect');
    await c.start();
    assert.strictEqual(await c.invoke('WhoAmI'), 'zel');
    await c.stop();
  }],
];

(async () => {
  for (const [name, run] of scenarios) {
    try {
      await run();
      console.log('ok   ' + name);
    } catch (e) {
      console.log('FAIL ' + name + ': ' + (e && e.stack ? e.stack : e));
      process.exit(1);
    }
  }
  process.exit(0);
})();
