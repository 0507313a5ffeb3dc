"""x-webkit-deflate-frame echo server for the compression tests, loopback
only (neither Node's ws nor Python's websockets speaks this extension).

It accepts the extension when the client offers it, inflates every frame
that has RSV1 on its own (one raw deflate stream per direction, context kept
for the connection's life) and echoes each message, compressing every frame
on its own with RSV1 set. A message starting with "frag:" comes back in
1000-byte frames. Pings are answered, a close frame is echoed. Prints its
port on stdout."""
import base64
import hashlib
import signal
import socket
import socketserver
import struct
import sys
import threading
import zlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(op, payload, fin=True, rsv1=False):
    b0 = (0x80 if fin else 0) | (0x40 if rsv1 else 0) | op
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", b0, n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, 126, n)
    else:
        head = struct.pack("!BBQ", b0, 127, n)
    return head + payload


class Handler(socketserver.BaseRequestHandler):
    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.request.recv(65536)
            if not chunk:
                raise ConnectionError
            self.buf += chunk
        out, self.buf = bytes(self.buf[:n]), self.buf[n:]
        return out

    def handle(self):
        self.buf = bytearray()
        while b"\r\n\r\n" not in self.buf:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            self.buf += chunk
        head, _, rest = bytes(self.buf).partition(b"\r\n\r\n")
        self.buf = bytearray(rest)
        headers = {}
        for line in head.decode("latin-1").split("\r\n")[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            headers[name] = (headers[name] + ", " if name in headers else "") + value.strip()
        accept = base64.b64encode(hashlib.sha1(headers.get("sec-websocket-key", "").encode() + GUID).digest())
        offered = any(x.split(";")[0].strip().lower() == "x-webkit-deflate-frame"
                      for x in headers.get("sec-websocket-extensions", "").split(","))
        self.request.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             b"Sec-WebSocket-Accept: " + accept + b"\r\n" +
                             (b"Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n" if offered else b"") +
                             b"\r\n")
        inflater = zlib.decompressobj(-15)
        compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
        message, message_op = b"", 0
        try:
            while True:
                b0, b1 = self.recv_exact(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self.recv_exact(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self.recv_exact(8))[0]
                key = self.recv_exact(4) if b1 & 0x80 else b"\0\0\0\0"
                payload = self.recv_exact(n)
                if n:
                    k = (key * (n // 4 + 1))[:n]
                    payload = (int.from_bytes(payload, "little") ^ int.from_bytes(k, "little")).to_bytes(n, "little")
                op = b0 & 0x0F
                if op == 9:
                    self.request.sendall(frame(10, payload))
                    continue
                if op == 8:
                    self.request.sendall(frame(8, payload[:2]))
                    return
                if b0 & 0x40:
                    payload = inflater.decompress(payload + b"\x00\x00\xff\xff")
                if op != 0:
                    message, message_op = b"", op
                message += payload
                if not b0 & 0x80:
                    continue
                step = 1000 if message.startswith(b"frag:") else max(len(message), 1)
                out = []
                for k in range(0, max(len(message), 1), step):
                    data = compressor.compress(message[k:k + step]) + compressor.flush(zlib.Z_SYNC_FLUSH)
                    out.append(frame(message_op if k == 0 else 0, data[:-4], fin=k + step >= len(message),
                                     rsv1=True))
                self.request.sendall(b"".join(out))
        except (ConnectionError, OSError, zlib.error):
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    sys.stdout.write("%d\n" % srv.server_address[1])
    sys.stdout.flush()
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    signal.pause()


main()
