#!/usr/bin/python3
"""Local Kraken REST server for the tests: spot and Futures, over HTTPS.

It answers the documented reply shapes and checks every signature the way
Kraken does, with the secrets of the keys registered here:
- spot private calls (POST /0/private/<Method>): headers API-Key and API-Sign,
  API-Sign = Base64(HMAC-SHA512(Base64-decoded secret, path bytes +
  SHA-256(nonce + body))), the nonce taken from the body, strictly
  increasing per key; errors in a 200 reply: {"error":["EAPI:Invalid key"]},
  ["EAPI:Invalid signature"], ["EAPI:Invalid nonce"], and
  ["EGeneral:Invalid arguments:<name>"] for a missing required argument;
- Futures private calls (/derivatives/api/v3/..., /api/history/v2/...):
  headers APIKey, Nonce and Authent, Authent = Base64(HMAC-SHA512(key,
  SHA-256(query or body as sent + nonce + path without "/derivatives")));
  {"result":"error","error":"authenticationError"} when wrong.
Bodies must be application/x-www-form-urlencoded and are parsed as such.

Environments: a request whose Host names "localhost" is recorded as "demo",
one to 127.0.0.1 or ::1 as "live", so one server stands for both Futures
hosts.

Test control (never Kraken paths):
- POST /zeltest/keys (form: secret=..., optional) registers a new API key and
  answers {"key":..., "secret":...} (a random secret when none is given);
- GET /zeltest/requests?tag=T answers the recorded requests whose X-Zel-Tag
  header is T, or ?key=K those signed with key K, oldest first: method,
  env, path, query, target (the request line's target as sent), body, the
  Kraken headers and the verdict;
- GET /zeltest/redirect/... answers 302 to the same path without the prefix;
- POST /zeltest/hold (form: key=K) holds every later Kraken request signed
  with key K (spot or Futures) before it is answered, until POST
  /zeltest/release (form: key=K); GET /zeltest/held?key=K answers
  {"held": n}, the number of K's requests waiting now.

GetWebSocketsToken answers the token "zel-" + the first 32 hexadecimal digits
of SHA-256 of the API key, so a WebSocket test server can check a token
without talking to this one.

Listens on each --host given (default 127.0.0.1), on the same port.
"""
import argparse
import base64
import binascii
import hashlib
import hmac
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()  # guards KEYS, LAST_NONCE and RECORDS
KEYS = {}  # API key -> secret (Base64 text)
LAST_NONCE = {}  # (market, API key) -> last accepted nonce
RECORDS = []  # recorded requests, oldest first
MAX_RECORDS = 10000
HOLD = threading.Condition()  # guards HELD_KEYS and WAITING
HELD_KEYS = set()  # API keys whose requests wait until released
WAITING = {}  # API key -> requests waiting now

SPOT_REQUIRED = {
    "QueryOrders": ["txid"],
    "QueryTrades": ["txid"],
    "OpenPositions": ["txid"],
    "QueryLedgers": ["id"],
    "AddExport": ["description"],
    "RetrieveExport": ["id"],
    "RemoveExport": ["type", "id"],
    "AddOrder": ["ordertype", "type", "pair", "volume"],
    "CancelOrder": ["txid"],
}
SPOT_PRIVATE = {
    "Balance": {"ZUSD": "1000.0000", "XXBT": "0.5000000000"},
    "TradeBalance": {"eb": "1000.0000", "tb": "1000.0000"},
    "OpenOrders": {"open": {}},
    "ClosedOrders": {"closed": {}, "count": 0},
    "QueryOrders": {},
    "TradesHistory": {"trades": {}, "count": 0},
    "QueryTrades": {},
    "OpenPositions": {},
    "Ledgers": {"ledger": {}, "count": 0},
    "QueryLedgers": {},
    "TradeVolume": {"currency": "ZUSD", "volume": "0.0000"},
    "AddExport": {"id": "TCJA"},
    "ExportStatus": [],
    "RetrieveExport": {},
    "RemoveExport": {"delete": True},
    "AddOrder": {"descr": {"order": "buy 1.25000000 XBTUSD @ limit 37500.0"}, "txid": ["OUF4EM-FRGI2-MQMWZD"]},
    "CancelOrder": {"count": 1},
    "GetWebSocketsToken": None,  # computed per key
}
SPOT_PUBLIC = {
    "Time": None,  # computed
    "Assets": {"XXBT": {"aclass": "currency", "altname": "XBT", "decimals": 10, "display_decimals": 5}},
    "AssetPairs": {"XXBTZUSD": {"altname": "XBTUSD", "wsname": "XBT/USD"}},
    "Ticker": {"XXBTZUSD": {"a": ["30300.10000", "1", "1.000"], "b": ["30300.00000", "1", "1.000"]}},
    "OHLC": {"XXBTZUSD": [], "last": 1688671200},
    "Depth": {"XXBTZUSD": {"asks": [["30384.10000", "2.059", 1688671659]], "bids": [["30297.00000", "0.115", 1688671659]]}},
    "Trades": {"XXBTZUSD": [], "last": "1688671969993150842"},
    "Spread": {"XXBTZUSD": [], "last": 1688672106},
}
FUTURES_PUBLIC = {
    "/api/v3/feeschedules": {"feeSchedules": []},
    "/api/v3/orderbook": {"orderBook": {"bids": [[40186, 5.0183]], "asks": [[40209, 12.2904]]}},
    "/api/v3/tickers": {"tickers": [{"symbol": "PI_XBTUSD", "last": 40200}]},
    "/api/v3/instruments": {"instruments": [{"symbol": "PI_XBTUSD", "type": "futures_inverse"}]},
    "/api/v3/history": {"history": []},
}
FUTURES_PRIVATE = {
    "/api/v3/accounts": {"accounts": {}},
    "/api/v3/openpositions": {"openPositions": []},
    "/api/v3/notifications": {"notifications": []},
    "/api/v3/openorders": {"openOrders": []},
    "/api/v3/fills": {"fills": []},
    "/api/v3/feeschedules/volumes": {"volumesByFeeSchedule": {}},
    "/api/v3/cancelallorders": {"cancelStatus": {"status": "cancelled", "cancelledOrders": []}},
    "/api/v3/cancelallordersafter": {"status": {"currentTime": "2018-06-19T16:51:23.839Z", "triggerTime": "0"}},
    "/api/v3/sendorder": {"sendStatus": {"order_id": "179f9af8-e45e-469d-b3e9-2fd4675cb7d0", "status": "placed"}},
    "/api/v3/cancelorder": {"cancelStatus": {"status": "cancelled", "order_id": "cb4e34f6-4eb3-4d4b-9724-4c3035b99d47"}},
    "/api/v3/editorder": {"editStatus": {"status": "edited", "orderId": "022774bc-2c4a-4f26-9317-436c8d85746d"}},
    "/api/v3/transfer": {},
    "/api/v3/withdrawal": {},
    "/api/history/v2/accountlogcsv": {},
    "/api/history/v2/orders": {"elements": [], "len": 0},
    "/api/history/v2/triggers": {"elements": [], "len": 0},
    "/api/history/v2/executions": {"elements": [], "len": 0},
}
FUTURES_POST = {"/api/v3/sendorder", "/api/v3/cancelorder", "/api/v3/editorder", "/api/v3/transfer", "/api/v3/withdrawal"}


def ws_token(key):
    return "zel-" + hashlib.sha256(key.encode()).hexdigest()[:32]


def secret_bytes(secret):
    try:
        return base64.b64decode(secret, validate=True)
    except (binascii.Error, ValueError):
        return None


def spot_signature(key_bytes, path, nonce, body):
    message = path.encode() + hashlib.sha256((nonce + body).encode()).digest()
    return base64.b64encode(hmac.new(key_bytes, message, hashlib.sha512).digest()).decode()


def futures_authent(key_bytes, post_data, nonce, path):
    digest = hashlib.sha256((post_data + nonce + path).encode()).digest()
    return base64.b64encode(hmac.new(key_bytes, digest, hashlib.sha512).digest()).decode()


def accept_nonce(market, key, nonce_text):
    """Strictly increasing unsigned 64-bit nonces per key and market."""
    if not nonce_text.isdigit():
        return False
    nonce = int(nonce_text)
    if nonce >= 1 << 64:
        return False
    with LOCK:
        if nonce <= LAST_NONCE.get((market, key), -1):
            return False
        LAST_NONCE[(market, key)] = nonce
    return True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    wbufsize = 1 << 16  # one write per reply (flushed after each request)
    server_version = "zel-kraken-rest"

    def setup(self):
        self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):  # quiet: the tests read the records
        pass

    # ---- plumbing

    def reply(self, obj, status=200, headers=None):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length).decode("utf-8", "replace") if length > 0 else ""

    def env(self):
        host = (self.headers.get("Host") or "").lower()
        return "demo" if host.startswith("localhost") else "live"

    def record(self, method, path, query, body, verdict):
        entry = {
            "method": method,
            "env": self.env(),
            "path": path,
            "query": query,
            "target": self.path,
            "body": body,
            "tag": self.headers.get("X-Zel-Tag", ""),
            "content_type": self.headers.get("Content-Type", ""),
            "headers": {h: self.headers.get(h) for h in ("API-Key", "API-Sign", "APIKey", "Nonce", "Authent")
                        if self.headers.get(h) is not None},
            "verdict": verdict,
        }
        with LOCK:
            RECORDS.append(entry)
            del RECORDS[:-MAX_RECORDS]

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        parts = urllib.parse.urlsplit(self.path)
        path, query = parts.path, parts.query
        body = self.read_body()
        if path.startswith("/zeltest/"):
            return self.control(method, path, query, body)
        self.wait_while_held()
        if path.startswith("/0/public/"):
            return self.spot_public(method, path, query, body)
        if path.startswith("/0/private/"):
            return self.spot_private(method, path, query, body)
        if path.startswith("/derivatives/api/v3/") or path.startswith("/api/history/"):
            return self.futures(method, path, query, body)
        self.record(method, path, query, body, "unknown path")
        self.reply({"error": ["EGeneral:Unknown method"]}, status=404)

    def wait_while_held(self):
        key = self.headers.get("API-Key") or self.headers.get("APIKey") or ""
        with HOLD:
            if key not in HELD_KEYS:
                return
            WAITING[key] = WAITING.get(key, 0) + 1
            try:
                while key in HELD_KEYS:
                    HOLD.wait()
            finally:
                WAITING[key] -= 1

    # ---- test control

    def control(self, method, path, query, body):
        if path == "/zeltest/keys" and method == "POST":
            form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
            secret = form.get("secret") or base64.b64encode(os.urandom(64)).decode()
            key = base64.urlsafe_b64encode(os.urandom(24)).decode().rstrip("=")
            with LOCK:
                KEYS[key] = secret
            return self.reply({"key": key, "secret": secret})
        if path == "/zeltest/requests" and method == "GET":
            q = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
            with LOCK:
                records = list(RECORDS)
            if "tag" in q:
                records = [r for r in records if r["tag"] == q["tag"]]
            if "key" in q:
                records = [r for r in records if q["key"] in (r["headers"].get("API-Key"), r["headers"].get("APIKey"))]
            return self.reply(records)
        if path in ("/zeltest/hold", "/zeltest/release") and method == "POST":
            key = dict(urllib.parse.parse_qsl(body, keep_blank_values=True)).get("key", "")
            with HOLD:
                if path == "/zeltest/hold":
                    HELD_KEYS.add(key)
                else:
                    HELD_KEYS.discard(key)
                    HOLD.notify_all()
            return self.reply({"key": key, "held": path == "/zeltest/hold"})
        if path == "/zeltest/held" and method == "GET":
            key = dict(urllib.parse.parse_qsl(query, keep_blank_values=True)).get("key", "")
            with HOLD:
                held = WAITING.get(key, 0)
            return self.reply({"held": held})
        if path.startswith("/zeltest/redirect/"):
            target = path[len("/zeltest/redirect"):] + ("?" + query if query else "")
            self.record(method, path, query, body, "redirected")
            return self.reply({"error": []}, status=302, headers={"Location": target})
        self.reply({"error": ["EGeneral:Unknown method"]}, status=404)

    # ---- spot

    def spot_public(self, method, path, query, body):
        name = path[len("/0/public/"):]
        if name not in SPOT_PUBLIC or method != "GET":
            self.record(method, path, query, body, "unknown method")
            return self.reply({"error": ["EGeneral:Unknown method"]}, status=404)
        self.record(method, path, query, body, "ok")
        result = SPOT_PUBLIC[name]
        if name == "Time":
            now = int(time.time())
            result = {"unixtime": now, "rfc1123": time.strftime("%a, %d %b %y %H:%M:%S +0000", time.gmtime(now))}
        self.reply({"error": [], "result": result})

    def spot_private(self, method, path, query, body):
        name = path[len("/0/private/"):]

        def fail(text):
            self.record(method, path, query, body, text)
            self.reply({"error": [text]})

        if name not in SPOT_PRIVATE or method != "POST":
            self.record(method, path, query, body, "unknown method")
            return self.reply({"error": ["EGeneral:Unknown method"]}, status=404)
        if not self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
            return fail("EGeneral:Invalid arguments")
        key = self.headers.get("API-Key", "")
        with LOCK:
            secret = KEYS.get(key)
        if secret is None:
            return fail("EAPI:Invalid key")
        key_bytes = secret_bytes(secret)
        try:
            form = urllib.parse.parse_qsl(body, keep_blank_values=True, strict_parsing=bool(body))
        except ValueError:
            return fail("EGeneral:Invalid arguments")
        fields = {}
        for k, v in form:
            fields.setdefault(k, v)
        nonce = fields.get("nonce", "")
        sign = self.headers.get("API-Sign", "")
        if key_bytes is None or not hmac.compare_digest(sign, spot_signature(key_bytes, path, nonce, body)):
            return fail("EAPI:Invalid signature")
        if not accept_nonce("spot", key, nonce):
            return fail("EAPI:Invalid nonce")
        for required in SPOT_REQUIRED.get(name, []):
            if required not in fields:
                return fail("EGeneral:Invalid arguments:" + required)
        self.record(method, path, query, body, "ok")
        result = SPOT_PRIVATE[name]
        if name == "GetWebSocketsToken":
            result = {"token": ws_token(key), "expires": 900}
        self.reply({"error": [], "result": result})

    # ---- Futures

    def futures(self, method, path, query, body):
        endpoint = path[len("/derivatives"):] if path.startswith("/derivatives/") else path
        server_time = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())
        if endpoint in FUTURES_PUBLIC and method == "GET":
            self.record(method, path, query, body, "ok")
            return self.reply(dict(result="success", serverTime=server_time, **FUTURES_PUBLIC[endpoint]))
        if endpoint not in FUTURES_PRIVATE or method != ("POST" if endpoint in FUTURES_POST else "GET"):
            self.record(method, path, query, body, "unknown endpoint")
            return self.reply({"result": "error", "error": "Unknown endpoint", "serverTime": server_time}, status=404)

        def fail(text):
            self.record(method, path, query, body, text)
            self.reply({"result": "error", "error": text, "serverTime": server_time})

        if method == "POST" and not self.headers.get("Content-Type", "").startswith(
                "application/x-www-form-urlencoded"):
            return fail("invalidArgument")
        key = self.headers.get("APIKey", "")
        nonce = self.headers.get("Nonce", "")
        with LOCK:
            secret = KEYS.get(key)
        key_bytes = secret_bytes(secret) if secret is not None else None
        post_data = query if method == "GET" else body
        if key_bytes is None or not hmac.compare_digest(
                self.headers.get("Authent", ""), futures_authent(key_bytes, post_data, nonce, endpoint)):
            return fail("authenticationError")
        if nonce and not accept_nonce("futures", key, nonce):
            return fail("nonceBelowThreshold")
        self.record(method, path, query, body, "ok")
        self.reply(dict(result="success", serverTime=server_time, **FUTURES_PRIVATE[endpoint]))


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, host, port, ctx):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.ctx = ctx
        super().__init__((host, port), Handler)

    def get_request(self):
        conn, addr = self.socket.accept()
        conn.settimeout(30)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake runs on the request's thread (Handler.setup).
        return self.ctx.wrap_socket(conn, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):  # TLS failures of probing clients are not news
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", action="append")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    servers = [Server(h, args.port, ctx) for h in (args.host or ["127.0.0.1"])]
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
