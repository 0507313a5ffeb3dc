#!/usr/bin/python3
"""A deliberately non-conforming WebSocket client, to check that the fuzzing
server fails what it must: it echoes every message, answers pings and close
frames, and checks nothing (reserved bits and opcodes, fragmentation, UTF-8,
control frame sizes, close codes).

  naive_client.py ws://127.0.0.1:PORT AGENT
"""

import base64
import os
import socket
import struct
import sys
import urllib.parse


def connect(base, path):
    u = urllib.parse.urlsplit(base)
    sock = socket.create_connection((u.hostname, u.port), timeout=30)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  % (path, u.hostname, u.port, key)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(4096)
        if not chunk:
            raise OSError("no handshake reply")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        raise OSError("handshake refused")
    return sock, bytearray(rest)


def send(sock, op, payload):
    key = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | op, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | op, 0xFE, n)
    else:
        head = struct.pack("!BBQ", 0x80 | op, 0xFF, n)
    masked = (int.from_bytes(payload, "little") ^ int.from_bytes((key * (n // 4 + 1))[:n], "little")).to_bytes(
        n, "little") if n else b""
    sock.sendall(head + key + masked)


def need(sock, buf, n):
    while len(buf) < n:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return False
        buf += chunk
    return True


def session(base, path, collect=None):
    sock, buf = connect(base, path)
    parts, op0 = [], 1
    try:
        while need(sock, buf, 2):
            b0, b1 = buf[0], buf[1]
            n, pos = b1 & 0x7F, 2
            if n == 126:
                if not need(sock, buf, 4):
                    break
                n, pos = struct.unpack("!H", bytes(buf[2:4]))[0], 4
            elif n == 127:
                if not need(sock, buf, 10):
                    break
                n, pos = struct.unpack("!Q", bytes(buf[2:10]))[0], 10
            if not need(sock, buf, pos + n):
                break
            payload = bytes(buf[pos:pos + n])
            del buf[:pos + n]
            op, fin = b0 & 0x0F, b0 & 0x80
            if op in (1, 2, 0):
                if op:
                    parts, op0 = [], op
                parts.append(payload)
                if fin:
                    message = b"".join(parts)
                    if collect is not None:
                        collect.append(message)
                    send(sock, op0, message)
                    parts = []
            elif op == 9:
                send(sock, 10, payload)
            elif op == 8:
                send(sock, 8, struct.pack("!H", 1000))
                break
        while sock.recv(65536):
            pass
    except OSError:
        pass
    sock.close()


def main():
    base, agent = sys.argv[1], sys.argv[2]
    got = []
    session(base, "/getCaseCount", got)
    count = int(got[0])
    for i in range(1, count + 1):
        session(base, "/runCase?case=%d&agent=%s" % (i, agent))
    session(base, "/updateReports?agent=%s" % agent)
    return 0


if __name__ == "__main__":
    sys.exit(main())
