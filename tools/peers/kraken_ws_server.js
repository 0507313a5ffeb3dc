// Local Kraken WebSocket test server (npm ws@8), loopback only, over TLS.
//
//   node kraken_ws_server.js --host 127.0.0.1 --port 14444 --cert server.pem --key server.key
//                            [--api-key K --api-secret S]
//
// Speaks the documented message shapes of Kraken's spot WebSocket v1 on
// every path except /ws/v1, and of the Futures WebSocket v1 on /ws/v1.
//
// Spot: systemStatus on connect, a heartbeat after each second without
// traffic, ping/pong, subscribe/unsubscribe for ticker, ohlc, trade, spread,
// book (snapshot, then updates carrying correct CRC32 checksums), "*", the
// private ownTrades and openOrders feeds, addOrder and cancelOrder (each
// needs a token of the shape the local REST server hands out: "zel-" and 32
// lower-case hexadecimal digits; txids the server handed out can be
// cancelled). Every reply carries "reqid" when the request had one.
//
// Futures: info on connect, the challenge for the known API key, public
// feeds (ticker, ticker_lite, trade, book, heartbeat) and the private feeds,
// whose api_key, original_challenge and signed_challenge are checked:
// signed_challenge must be Base64(HMAC-SHA512(Base64-decoded secret,
// SHA-256(challenge))).
//
// Steering, for tests: a text {"event":"zelTest","action":A,...} on either
// path:
//   "snapshot" (pair)     sends a new book snapshot of that pair
//   "update" (pair)       sends one book update of that pair now
//   "stream" (pair, ms)   sends book updates of that pair back to back for
//                         ms milliseconds, as fast as the connection drains
//   "badchecksum" (pair)  the next book update of that pair carries a wrong "c"
//   "close" (code)        the server closes the connection with that code
//   "silent"              the server stops sending anything on this connection
// The server records every text it receives: GET /received answers a JSON
// array of {"path":..., "text":...} in arrival order.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = (name, def) => {
  const i = args.indexOf('--' + name);
  return i >= 0 ? args[i + 1] : def;
};
const host = opt('host', '127.0.0.1');
const port = Number(opt('port', '14444'));
const apiKey = opt('api-key', 'zelTestKey');
const apiSecret = opt(
  'api-secret',
  'kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==');

const received = [];
const MAX_RECORDS = 100000;

const server = https.createServer({ cert: fs.readFileSync(opt('cert')), key: fs.readFileSync(opt('key')) },
  (req, res) => {
    if (req.method === 'GET' && req.url === '/received') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(received));
      return;
    }
    res.writeHead(404);
    res.end();
  });
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 1024 * 1024 });

// ---- CRC32 and the book checksum

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();
function crc32(text) {
  let c = 0xffffffff;
  for (let i = 0; i < text.length; i++) c = CRC_TABLE[(c ^ text.charCodeAt(i)) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
const strip = (s) => s.replace('.', '').replace(/^0+/, '');
function checksum(book) {
  let text = '';
  for (const [p, v] of book.asks.slice(0, 10)) text += strip(p) + strip(v);
  for (const [p, v] of book.bids.slice(0, 10)) text += strip(p) + strip(v);
  return crc32(text);
}

// ---- helpers

const now = () => (Date.now() / 1000).toFixed(6);
let nextChannel = 100;
let nextOrder = 1;
const openOrders = new Set();

const validToken = (token) => typeof token === 'string' && /^zel-[0-9a-f]{32}$/.test(token);

function send(ws, value) {
  if (ws.silent || ws.readyState !== 1) return;
  ws.send(typeof value === 'string' ? value : JSON.stringify(value));
}
function withReqid(reply, request) {
  if (request.reqid !== undefined) reply.reqid = request.reqid;
  return reply;
}
const price = (n) => n.toFixed(5);
const volume = (n) => n.toFixed(8);

function newBook(depth) {
  const book = { depth, asks: [], bids: [] };
  for (let i = 0; i < depth; i++) {
    book.asks.push([price(5000.1 + i * 0.1), volume(1 + i)]);
    book.bids.push([price(5000.0 - i * 0.1), volume(2 + i)]);
  }
  return book;
}
function applyLevel(side, ascending, level, depth) {
  const [p, v] = level;
  const i = side.findIndex((l) => l[0] === p);
  if (Number(v) === 0) {
    if (i >= 0) side.splice(i, 1);
    return;
  }
  if (i >= 0) side[i] = [p, v];
  else side.push([p, v]);
  side.sort((a, b) => (ascending ? Number(a[0]) - Number(b[0]) : Number(b[0]) - Number(a[0])));
  if (side.length > depth) side.length = depth;
}

// ---- spot

function spotSubscribe(ws, request) {
  const sub = request.subscription || {};
  const name = sub.name;
  if (name === 'ownTrades' || name === 'openOrders') return spotPrivate(ws, request, name);
  const known = ['ticker', 'ohlc', 'trade', 'spread', 'book', '*'];
  const pairs = Array.isArray(request.pair) ? request.pair : [];
  if (!known.includes(name)) {
    return send(ws, withReqid({ errorMessage: 'Subscription name invalid', event: 'subscriptionStatus',
      status: 'error', subscription: sub }, request));
  }
  if (name === 'book' && sub.depth !== undefined && ![10, 25, 100, 500, 1000].includes(sub.depth)) {
    for (const pair of pairs) {
      send(ws, withReqid({ errorMessage: 'Subscription depth not supported', event: 'subscriptionStatus',
        pair, status: 'error', subscription: sub }, request));
    }
    return;
  }
  const names = name === '*' ? ['ticker', 'trade', 'spread'] : [name];
  for (const pair of pairs) {
    for (const n of names) {
      const channelName = n === 'book' ? 'book-' + (sub.depth || 10) : n === 'ohlc' ? 'ohlc-' + (sub.interval || 1) : n;
      const key = pair + '|' + channelName;
      if (ws.channels.has(key)) continue;
      const channel = { id: nextChannel++, pair, name: n, channelName, timer: null };
      ws.channels.set(key, channel);
      send(ws, withReqid({ channelID: channel.id, channelName, event: 'subscriptionStatus', pair,
        status: 'subscribed', subscription: { ...sub, name: n } }, request));
      if (n === 'book') {
        channel.book = newBook(sub.depth || 10);
        bookSnapshot(ws, channel);
      }
      channel.timer = setInterval(() => channelTick(ws, channel), 100);
    }
  }
}

function spotUnsubscribe(ws, request) {
  const matches = [];
  if (request.channelID !== undefined) {
    for (const [key, c] of ws.channels) if (c.id === request.channelID) matches.push(key);
  } else {
    const sub = request.subscription || {};
    for (const pair of request.pair || []) {
      for (const [key, c] of ws.channels) if (c.pair === pair && (c.name === sub.name || sub.name === '*')) matches.push(key);
    }
  }
  if (!matches.length) {
    return send(ws, withReqid({ errorMessage: 'Subscription Not Found', event: 'subscriptionStatus',
      status: 'error', subscription: request.subscription || {} }, request));
  }
  for (const key of matches) {
    const c = ws.channels.get(key);
    clearInterval(c.timer);
    ws.channels.delete(key);
    send(ws, withReqid({ channelID: c.id, channelName: c.channelName, event: 'subscriptionStatus', pair: c.pair,
      status: 'unsubscribed', subscription: { name: c.name } }, request));
  }
}

function spotPrivate(ws, request, name) {
  const sub = request.subscription || {};
  if (!validToken(sub.token)) {
    return send(ws, withReqid({ errorMessage: 'ESession:Invalid session', event: 'subscriptionStatus',
      status: 'error', subscription: { name } }, request));
  }
  const subscribing = request.event === 'subscribe';
  send(ws, withReqid({ channelName: name, event: 'subscriptionStatus',
    status: subscribing ? 'subscribed' : 'unsubscribed', subscription: { name } }, request));
  if (!subscribing) return;
  if (name === 'ownTrades') {
    send(ws, [[{ 'TDLH43-DVQXD-2KHVYY': { ordertxid: 'TDLH43-DVQXD-2KHVYY', pair: 'XBT/USD', type: 'buy',
      ordertype: 'limit', price: '5000.10000', vol: '0.10000000', time: now() } }], 'ownTrades', { sequence: 1 }]);
  } else {
    send(ws, [[], 'openOrders', { sequence: 1 }]);
  }
}

function bookSnapshot(ws, channel) {
  const stamp = now();
  send(ws, [channel.id, { as: channel.book.asks.map((l) => [...l, stamp]), bs: channel.book.bids.map((l) => [...l, stamp]) },
    channel.channelName, channel.pair]);
}

function bookUpdate(ws, channel) {
  const book = channel.book;
  const stamp = now();
  const r = Math.random();
  const asks = [];
  const bids = [];
  if (r < 0.3 && book.asks.length) {
    // A new volume on an existing ask.
    const l = book.asks[Math.floor(Math.random() * book.asks.length)];
    asks.push([l[0], volume(Math.random() * 10 + 0.1), stamp]);
  } else if (r < 0.6 && book.bids.length) {
    // A bid removed and a new one further down, republished.
    const l = book.bids[Math.floor(Math.random() * book.bids.length)];
    bids.push([l[0], volume(0), stamp]);
    const lowest = Number(book.bids[book.bids.length - 1][0]);
    bids.push([price(lowest - 0.1), volume(Math.random() * 5 + 0.1), stamp, 'r']);
  } else {
    // A new best ask.
    const best = book.asks.length ? Number(book.asks[0][0]) : 5000.1;
    asks.push([price(best - 0.01), volume(Math.random() * 3 + 0.1), stamp]);
  }
  for (const l of asks) applyLevel(book.asks, true, l, book.depth);
  for (const l of bids) applyLevel(book.bids, false, l, book.depth);
  let c = checksum(book);
  if (channel.badChecksum) {
    channel.badChecksum = false;
    c = (c + 1) >>> 0;
  }
  const message = [channel.id];
  if (asks.length && bids.length) message.push({ a: asks }, { b: bids, c: String(c) });
  else if (asks.length) message.push({ a: asks, c: String(c) });
  else message.push({ b: bids, c: String(c) });
  message.push(channel.channelName, channel.pair);
  send(ws, message);
}

function channelTick(ws, channel) {
  const p = channel.pair;
  switch (channel.name) {
    case 'ticker':
      return send(ws, [channel.id, { a: ['5525.40000', 1, '1.000'], b: ['5525.10000', 1, '1.000'],
        c: ['5525.10000', '0.00398963'], v: ['2634.11501494', '3591.17907851'], p: ['5631.44067', '5653.78939'],
        t: [11493, 16267], l: ['5505.00000', '5505.00000'], h: ['5783.00000', '5783.00000'], o: ['5760.70000', '5763.40000'] },
      'ticker', p]);
    case 'ohlc':
      return send(ws, [channel.id, [now(), now(), '5541.20000', '5542.50000', '5541.20000', '5542.50000',
        '5542.00000', '0.00300000', 3], channel.channelName, p]);
    case 'trade':
      return send(ws, [channel.id, [['5541.20000', '0.15850568', now(), 's', 'l', '']], 'trade', p]);
    case 'spread':
      return send(ws, [channel.id, ['5698.40000', '5700.00000', now(), '1.01234567', '0.98765432'], 'spread', p]);
    case 'book':
      return bookUpdate(ws, channel);
    default:
  }
}

function spotMessage(ws, request) {
  switch (request.event) {
    case 'ping':
      return send(ws, withReqid({ event: 'pong' }, request));
    case 'subscribe':
      return spotSubscribe(ws, request);
    case 'unsubscribe': {
      const name = request.subscription && request.subscription.name;
      if (name === 'ownTrades' || name === 'openOrders') return spotPrivate(ws, request, name);
      return spotUnsubscribe(ws, request);
    }
    case 'addOrder': {
      if (!validToken(request.token)) {
        return send(ws, withReqid({ errorMessage: 'ESession:Invalid session', event: 'addOrderStatus',
          status: 'error' }, request));
      }
      for (const field of ['ordertype', 'type', 'pair', 'volume']) {
        if (!request[field]) {
          return send(ws, withReqid({ errorMessage: 'EGeneral:Invalid arguments:' + field, event: 'addOrderStatus',
            status: 'error' }, request));
        }
      }
      if (!(Number(request.volume) > 0)) {
        return send(ws, withReqid({ errorMessage: 'EOrder:Order minimum not met', event: 'addOrderStatus',
          status: 'error' }, request));
      }
      const txid = 'OZEL' + String(nextOrder++).padStart(2, '0') + '-KMKMU-F4MR5V';
      if (request.validate !== 'true') openOrders.add(txid);
      const pricePart = request.price ? ' @ ' + request.ordertype + ' ' + request.price : ' @ ' + request.ordertype;
      return send(ws, withReqid({ descr: request.type + ' ' + request.volume + ' ' + request.pair.replace('/', '') + pricePart,
        event: 'addOrderStatus', status: 'ok', txid }, request));
    }
    case 'cancelOrder': {
      if (!validToken(request.token)) {
        return send(ws, withReqid({ errorMessage: 'ESession:Invalid session', event: 'cancelOrderStatus',
          status: 'error' }, request));
      }
      for (const txid of Array.isArray(request.txid) ? request.txid : []) {
        if (openOrders.delete(txid)) send(ws, withReqid({ event: 'cancelOrderStatus', status: 'ok' }, request));
        else send(ws, withReqid({ errorMessage: 'EOrder:Unknown order', event: 'cancelOrderStatus', status: 'error' }, request));
      }
      return undefined;
    }
    default:
      return send(ws, withReqid({ errorMessage: 'Unsupported event', event: 'error' }, request));
  }
}

// ---- Futures

function signChallenge(challenge) {
  const digest = crypto.createHash('sha256').update(challenge, 'utf8').digest();
  return crypto.createHmac('sha512', Buffer.from(apiSecret, 'base64')).update(digest).digest('base64');
}

const FUTURES_PUBLIC = ['ticker', 'ticker_lite', 'trade', 'book', 'heartbeat'];
const FUTURES_PRIVATE = ['open_orders', 'open_orders_verbose', 'open_positions', 'balances', 'fills', 'account_log',
  'notifications_auth', 'account_balances_and_margins'];

function futuresTick(ws, feed, product) {
  switch (feed) {
    case 'ticker':
      return send(ws, { time: Date.now(), feed: 'ticker', product_id: product, bid: 34832.5, ask: 34847.5,
        bid_size: 42864, ask_size: 2300, volume: 262306237, dtm: 0, leverage: '50x', index: 34803.45, premium: 0.1,
        last: 34852, change: 2.995, funding_rate: 3.891e-8, suspended: false, tag: 'perpetual', pair: 'XBT:USD' });
    case 'ticker_lite':
      return send(ws, { feed: 'ticker_lite', product_id: product, bid: 34932, ask: 34949.5, change: 3.3705,
        premium: 0.1, volume: 264126741, tag: 'perpetual', pair: 'XBT:USD', dtm: 0, maturityTime: 0 });
    case 'trade':
      return send(ws, { feed: 'trade', product_id: product, uid: crypto.randomUUID(), side: 'sell', type: 'fill',
        seq: ws.seq++, time: Date.now(), qty: 15000, price: 34969.5 });
    case 'book':
      return send(ws, { feed: 'book', product_id: product, side: 'sell', seq: ws.seq++, price: 34981, qty: 0,
        timestamp: Date.now() });
    case 'heartbeat':
      return send(ws, { feed: 'heartbeat', time: Date.now() });
    default:
  }
}

function futuresSnapshot(ws, feed, product) {
  if (feed === 'trade') {
    send(ws, { feed: 'trade_snapshot', product_id: product, trades: [{ feed: 'trade', product_id: product,
      uid: crypto.randomUUID(), side: 'sell', type: 'fill', seq: ws.seq++, time: Date.now(), qty: 400, price: 34893 }] });
  } else if (feed === 'book') {
    send(ws, { feed: 'book_snapshot', product_id: product, timestamp: Date.now(), seq: ws.seq++, tickSize: null,
      bids: [{ price: 34892.5, qty: 6385 }], asks: [{ price: 34911.5, qty: 20598 }] });
  }
}

function futuresMessage(ws, request) {
  if (request.event === 'challenge') {
    if (request.api_key !== apiKey) return send(ws, { event: 'error', message: 'Json Error' });
    ws.challenge = crypto.randomUUID();
    return send(ws, { event: 'challenge', message: ws.challenge });
  }
  if (request.event !== 'subscribe' && request.event !== 'unsubscribe') {
    return send(ws, { event: 'error', message: 'Json Error' });
  }
  const feed = request.feed;
  const subscribing = request.event === 'subscribe';
  if (FUTURES_PRIVATE.includes(feed)) {
    if (request.api_key !== apiKey || !ws.challenge || request.original_challenge !== ws.challenge ||
        request.signed_challenge !== signChallenge(ws.challenge)) {
      return send(ws, { event: 'error', message: 'Invalid challenge' });
    }
    send(ws, { event: request.event + 'd', feed, api_key: request.api_key,
      original_challenge: request.original_challenge, signed_challenge: request.signed_challenge });
    if (subscribing) {
      const snapshotFeed = ['fills', 'account_log'].includes(feed) ? feed + '_snapshot' : feed;
      send(ws, { feed: snapshotFeed, account: 'zel-test-account' });
    }
    return undefined;
  }
  if (!FUTURES_PUBLIC.includes(feed)) return send(ws, { event: 'error', message: 'Invalid feed' });
  const products = Array.isArray(request.product_ids) ? request.product_ids : [];
  if (feed !== 'heartbeat' && !products.length) return send(ws, { event: 'error', message: 'Json Error' });
  for (const product of products) {
    if (!/^(PI|PF|FI|FF)_/.test(product)) return send(ws, { event: 'error', message: 'Invalid product id' });
  }
  const reply = { event: request.event + 'd', feed };
  if (products.length) reply.product_ids = products;
  send(ws, reply);
  for (const product of feed === 'heartbeat' ? [''] : products) {
    const key = feed + '|' + product;
    if (subscribing && !ws.feeds.has(key)) {
      futuresSnapshot(ws, feed, product);
      ws.feeds.set(key, setInterval(() => futuresTick(ws, feed, product), feed === 'heartbeat' ? 1000 : 100));
    } else if (!subscribing && ws.feeds.has(key)) {
      clearInterval(ws.feeds.get(key));
      ws.feeds.delete(key);
    }
  }
  return undefined;
}

// ---- connections

function steer(ws, request) {
  const find = () => {
    for (const c of ws.channels.values()) if (c.name === 'book' && c.pair === request.pair) return c;
    return null;
  };
  switch (request.action) {
    case 'snapshot': {
      const c = find();
      if (c) bookSnapshot(ws, c);
      break;
    }
    case 'update': {
      const c = find();
      if (c) bookUpdate(ws, c);
      break;
    }
    case 'stream': {
      const c = find();
      if (!c) break;
      const end = Date.now() + (Number(request.ms) || 10000);
      const pump = () => {
        if (ws.readyState !== ws.OPEN || Date.now() >= end) return;
        // Keep at most 1 MiB queued, so the send buffer tracks the reader.
        while (ws.bufferedAmount < 1 << 20 && Date.now() < end) for (let i = 0; i < 32; i++) bookUpdate(ws, c);
        setTimeout(pump, ws.bufferedAmount < 1 << 20 ? 0 : 1);
      };
      pump();
      break;
    }
    case 'badchecksum': {
      const c = find();
      if (c) c.badChecksum = true;
      break;
    }
    case 'close':
      ws.close(Number(request.code) || 1000);
      break;
    case 'silent':
      ws.silent = true;
      break;
    default:
  }
}

wss.on('connection', (ws, req) => {
  const path = (req.url || '/').split('?')[0];
  const futures = path === '/ws/v1';
  ws.channels = new Map();
  ws.feeds = new Map();
  ws.seq = 1;
  ws.silent = false;
  ws.lastSent = Date.now();
  const originalSend = ws.send.bind(ws);
  ws.send = (data, ...rest) => {
    ws.lastSent = Date.now();
    return originalSend(data, ...rest);
  };
  const heartbeat = futures ? null : setInterval(() => {
    if (Date.now() - ws.lastSent >= 1000) send(ws, { event: 'heartbeat' });
  }, 250);
  ws.on('close', () => {
    if (heartbeat) clearInterval(heartbeat);
    for (const c of ws.channels.values()) clearInterval(c.timer);
    for (const t of ws.feeds.values()) clearInterval(t);
  });
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    if (received.length < MAX_RECORDS) received.push({ path, text });
    let request;
    try {
      request = JSON.parse(text);
    } catch (e) {
      return send(ws, futures ? { event: 'error', message: 'Json Error' } : { errorMessage: 'Malformed request', event: 'error' });
    }
    if (request === null || typeof request !== 'object' || Array.isArray(request)) {
      return send(ws, futures ? { event: 'error', message: 'Json Error' } : { errorMessage: 'Malformed request', event: 'error' });
    }
    if (request.event === 'zelTest') return steer(ws, request);
    return futures ? futuresMessage(ws, request) : spotMessage(ws, request);
  });
  if (futures) {
    send(ws, { event: 'info', version: 1 });
  } else {
    // The connection id is above 2^53, as Kraken's are: written as digits.
    send(ws, '{"connectionID":18446744073709551615,"event":"systemStatus","status":"online","version":"1.9.1"}');
  }
});

server.listen(port, host);
process.on('SIGTERM', () => process.exit(0));
