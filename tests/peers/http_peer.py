#!/usr/bin/python3
"""Loopback HTTP/HTTPS peer for the REST client tests.

Listens on --host (127.0.0.1 or ::1) and --port (0: any free port), prints
"PORT <n>" on stdout once it accepts connections, and serves until killed
or until its stdin reaches end of file (the test program that holds it
ended).

Routes (any method):
  /echo                   200, body = request line, header lines in the
                          order received, empty line, request body
  /status/<code>?body=B   <code> with body B
  /delay?ms=N             waits N ms, then 200 "late"
  /redirect?to=P          302 to P
  /alpn                   200, the ALPN protocol chosen ("None" without)
  /peer                   200, the client certificate's subject CN ("None")
  /zel/req/auth/session/<rest>
                          with --session-reply: 200 with that text, or 403
                          when --credentials is given and <rest> differs
  /zel@lb@client@get@binding
                          with --binding-reply: 200 with that text
  GET with "Upgrade: websocket" to /ws, /zel/auth/url/<credentials> or
  /zel/auth/session/<first line of --session-reply>
                          101 (RFC 6455 accept), then reads until the
                          client closes; 403 for any other path, or when
                          --ws-authorization is given and the request's
                          Authorization line differs
  anything else           404 "no such path"
"""
import base64
import hashlib
import argparse
import http.server
import socket
import ssl
import os
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def upgrade(self, path):
        opts = self.server.opts
        allowed = ["/ws"]
        if opts.credentials is not None:
            allowed.append("/zel/auth/url/" + opts.credentials)
        if opts.session_reply is not None:
            allowed.append("/zel/auth/session/" + opts.session_reply.splitlines()[0])
        auth_ok = (opts.ws_authorization is None
                   or self.headers.get("Authorization") == opts.ws_authorization)
        if path not in allowed or not auth_ok:
            return self.reply(403, b"refused")
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        try:
            while self.rfile.read1(4096):
                pass
        except OSError:
            pass

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        opts = self.server.opts
        if self.headers.get("Upgrade", "").lower() == "websocket":
            return self.upgrade(url.path)
        prefix = "/zel/req/auth/session/"
        if url.path.startswith(prefix) and opts.session_reply is not None:
            rest = url.path[len(prefix):]
            if opts.credentials is not None and rest != opts.credentials:
                return self.reply(403, b"bad credentials")
            return self.reply(200, opts.session_reply.encode())
        if url.path == "/zel@lb@client@get@binding" and opts.binding_reply is not None:
            return self.reply(200, opts.binding_reply.encode())
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = url.path
        if path == "/echo":
            head = f"{self.command} {self.path}\r\n"
            head += "".join(f"{k}: {v}\r\n" for k, v in self.headers.items())
            return self.reply(200, head.encode("latin-1") + b"\r\n" + body)
        if path.startswith("/status/"):
            return self.reply(int(path[len("/status/"):]), query.get("body", "").encode())
        if path == "/delay":
            time.sleep(int(query.get("ms", "0")) / 1000)
            return self.reply(200, b"late")
        if path == "/redirect":
            return self.reply(302, b"", [("Location", query.get("to", "/echo"))])
        if path == "/alpn":
            conn = self.connection
            chosen = conn.selected_alpn_protocol() if isinstance(conn, ssl.SSLSocket) else None
            return self.reply(200, str(chosen).encode())
        if path == "/peer":
            cn = None
            if isinstance(self.connection, ssl.SSLSocket):
                cert = self.connection.getpeercert()
                for rdn in (cert or {}).get("subject", ()):
                    for key, value in rdn:
                        if key == "commonName":
                            cn = value
            return self.reply(200, str(cn).encode())
        return self.reply(404, b"no such path")

    do_GET = do_POST = do_DELETE = do_PUT = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, host, port, ctx, opts=None):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.ctx = ctx
        self.opts = opts
        super().__init__((host, port), Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.ctx is not None:
            # Handshake in the handler's thread so a failing client cannot
            # stall the accept loop.
            sock = self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def finish_request(self, request, client_address):
        if isinstance(request, ssl.SSLSocket):
            try:
                request.settimeout(10)
                request.do_handshake()
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--client-ca", help="require a client certificate issued by this CA")
    ap.add_argument("--alpn", help="comma-separated ALPN protocols the server accepts")
    ap.add_argument("--tls-only", choices=["1.2", "1.3"], help="accept this TLS version only")
    ap.add_argument("--session-reply", help="body of the session request replies")
    ap.add_argument("--credentials", help="user/password path part the session and URL paths must carry")
    ap.add_argument("--binding-reply", help="body of the load balancer's binding replies")
    ap.add_argument("--ws-authorization", help="Authorization line a WebSocket upgrade must carry")
    args = ap.parse_args()
    if args.host not in ("127.0.0.1", "::1"):
        sys.exit("loopback only")

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_ca)
        if args.alpn:
            ctx.set_alpn_protocols(args.alpn.split(","))
        if args.tls_only:
            version = ssl.TLSVersion.TLSv1_2 if args.tls_only == "1.2" else ssl.TLSVersion.TLSv1_3
            ctx.minimum_version = ctx.maximum_version = version

    server = Server(args.host, args.port, ctx, args)

    def watch_stdin():
        while sys.stdin.buffer.read(4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
