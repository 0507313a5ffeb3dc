#!/usr/bin/python3
"""Loopback echo server for the transport tests: plain TCP or TLS.

Every connection gets back exactly the bytes it sends until it closes. With
--cert it speaks TLS, optionally pinned to a version range, requiring a
client certificate issued by --client-ca, and choosing an ALPN protocol.
Listens on each --host given (default 127.0.0.1), on the same port.
"""
import argparse
import signal
import socket
import ssl
import sys
import threading

VERSIONS = {
    "1.0": ssl.TLSVersion.TLSv1,
    "1.1": ssl.TLSVersion.TLSv1_1,
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", action="append")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--client-ca")
    ap.add_argument("--tls-min", choices=VERSIONS)
    ap.add_argument("--tls-max", choices=VERSIONS)
    ap.add_argument("--alpn", help="comma-separated protocols the server accepts")
    args = ap.parse_args()

    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.tls_min in ("1.0", "1.1") or args.tls_max in ("1.0", "1.1"):
            # OpenSSL 3 needs security level 0 for TLS 1.0 and 1.1.
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        if args.tls_min:
            ctx.minimum_version = VERSIONS[args.tls_min]
        if args.tls_max:
            ctx.maximum_version = VERSIONS[args.tls_max]
        if args.client_ca:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(args.client_ca)
        if args.alpn:
            ctx.set_alpn_protocols(args.alpn.split(","))

    def serve(conn):
        try:
            if ctx is not None:
                conn.settimeout(10)
                conn = ctx.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                conn.sendall(data)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def accept_loop(listener):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    listeners = []
    for host in args.host or ["127.0.0.1"]:
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((host, args.port))
        s.listen(128)
        listeners.append(s)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for s in listeners[1:]:
        threading.Thread(target=accept_loop, args=(s,), daemon=True).start()
    accept_loop(listeners[0])


if __name__ == "__main__":
    main()
