#!/usr/bin/python3
"""A WebSocket fuzzing server for client conformance, loopback only.

It speaks the client-driving convention of the Autobahn|TestSuite fuzzing
server and implements its client cases of groups 1-7, 9 and 10 from the
suite's published case descriptions, or with --compression those of groups
12 and 13 (permessage-deflate, RFC 7692):

  GET /getCaseCount                  one text message: the number of cases
  GET /runCase?case=N&agent=A        runs case N (1-based) against agent A
  GET /updateReports?agent=A         writes the JSON report (--report)

The client under test echoes every text and binary message back unchanged.
Each case records what the client sent back (messages and pongs, in order)
and how the connection ended, and is judged as the suite does:

  behavior       OK when the observations equal the expected ones,
                 NON-STRICT when they equal the tolerated ones (or a fail-fast
                 case failed late), INFORMATIONAL for the informational cases,
                 FAILED otherwise.
  behaviorClose  OK; FAILED when the wrong endpoint started the close, or
                 nobody closed in time; WRONG CODE when the client's close
                 code is not an expected one (an empty close, or a failed
                 connection without a close frame, is accepted where the
                 suite accepts it); UNCLEAN when a clean closing handshake was
                 required and did not happen; FAILED BY CLIENT (a note only,
                 as in the suite) when the client, not the server, closed the
                 TCP connection first.
  verdict        the case's result: FAILED when behavior is FAILED or
                 behaviorClose is FAILED, WRONG CODE or UNCLEAN; otherwise
                 behavior.

Departures, to keep a run short and independent of the machine's speed: the
suite's one-second pauses of the fail-fast and chopped cases are 0.25 s;
instead of a quiet period before the server closes when nothing more is
expected, the closing handshake itself shows what came after the expected
echo (the client answers the close after everything it sent before); a case
ends as soon as the expected echo arrived; the sizes of group 9 are divided
by --scale (default 4: 16 MiB messages become 4 MiB, 1000 round trips 250).
The waits for the client (its echo, its failing a connection, its answer to
a close) are upper bounds that end as soon as the client acts: generous, so
that a busy machine fails no conforming client.

Groups 12 and 13: the client must offer permessage-deflate (a case without
the offer FAILS). The server answers with the case's parameters, sends each
message compressed (RSV1 on the first frame, cut into frames of the case's
size) and inflates the client's echo with the window it granted the client,
so an echo compressed with a larger window fails the case. Departures: the
suite's data files are replaced by generated data of the same kinds (JSON,
an image-like binary, English text, HTML, binary that hardly compresses); a
case sends 1000 / (25 * scale) messages instead of 1000 (10 with the default
scale); where the suite answers client_max_window_bits=8 (13.3, 13.5, 13.7)
the server answers 9, because zlib cannot compress a raw deflate stream with
an 8-bit window and a client built on it must refuse that answer.

  fuzzingserver.py --port 0 --port-file F --report R.json [--exit-after-report]
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
import zlib

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OK, NON_STRICT, INFORMATIONAL, FAILED = "OK", "NON-STRICT", "INFORMATIONAL", "FAILED"
WRONG_CODE, UNCLEAN, FAILED_BY_CLIENT = "WRONG CODE", "UNCLEAN", "FAILED BY CLIENT"

PAUSE = 0.25          # the pauses of the chopped and fail-fast cases
ECHO_TIMEOUT = 10.0   # for the expected echo (group 9: longer)
FAIL_TIMEOUT = 10.0   # for the client to fail the connection (--fail-timeout)
CLOSE_TIMEOUT = 10.0  # for the client's answer to our close frame


def frame(opcode, payload=b"", fin=True, rsv=0, length=None):
    """An unmasked server frame; length overrides the encoded length."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    n = len(payload) if length is None else length
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    if n < 126:
        head = struct.pack("!BB", b0, n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, 126, n)
    else:
        head = struct.pack("!BBQ", b0, 127, n)
    return head + payload


def close_payload(code=None, reason=b""):
    if code is None:
        return b""
    if isinstance(reason, str):
        reason = reason.encode("utf-8")
    return struct.pack("!H", code) + reason


def unmask(data, key):
    n = len(data)
    if n == 0:
        return b""
    k = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(data, "little") ^ int.from_bytes(k, "little")).to_bytes(n, "little")


class Peer:
    """One WebSocket connection from the client under test (server side)."""

    def __init__(self, sock):
        self.sock = sock
        self.wlock = threading.Lock()
        self.cv = threading.Condition()
        self.obs = []                 # ("message", bytes, binary) / ("pong", bytes)
        self.violations = []          # client protocol violations
        self.sent_close = False       # we sent a close frame
        self.got_close = False        # the client sent one
        self.closed_by_me = None      # who started the close (frame or drop)
        self.remote_code = None       # the client's close code (None: empty or none)
        self.remote_reason = b""
        self.tcp_closed = False
        self.dropped_by_me = None     # who closed the TCP connection first
        self.close_time = None        # when the client closed / dropped
        self.deflate = None           # negotiated permessage-deflate parameters (groups 12, 13)
        self._compressor = None
        self._inflater = None

    # --- writing ---
    def send(self, data, chop=None, pause=0.0):
        try:
            with self.wlock:
                if chop is None:
                    self.sock.sendall(data)
                    return
            for i in range(0, len(data), chop):
                with self.wlock:
                    self.sock.sendall(data[i:i + chop])
                if pause:
                    time.sleep(pause)
        except OSError:
            pass

    def send_frames(self, frames, sync=False):
        """Frames in one write, or one write per frame with a pause (sync)."""
        if not sync:
            self.send(b"".join(frames))
            return
        for f in frames:
            self.send(f)
            time.sleep(0.01)

    def send_compressed(self, payload, binary=False, fragment=0):
        """One message compressed with the negotiated parameters (RFC 7692
        7.2.1), RSV1 on its first frame, cut into frames of fragment octets."""
        d = self.deflate
        if self._compressor is None or d["server_no_context_takeover"]:
            self._compressor = zlib.compressobj(6, zlib.DEFLATED, -d["server_max_window_bits"])
        data = self._compressor.compress(payload) + self._compressor.flush(zlib.Z_SYNC_FLUSH)
        data = data[:-4]  # the 00 00 FF FF of the sync flush
        step = fragment or len(data) or 1
        frames = []
        for k in range(0, max(len(data), 1), step):
            frames.append(frame((2 if binary else 1) if k == 0 else 0, data[k:k + step],
                                fin=k + step >= len(data), rsv=4 if k == 0 else 0))
        self.send(b"".join(frames))

    def _inflate(self, data):
        """The client's compressed message, inflated with the window granted
        to it; None when it is not valid deflate data for that window."""
        d = self.deflate
        if self._inflater is None or d["client_no_context_takeover"]:
            self._inflater = zlib.decompressobj(-d["client_max_window_bits"])
        try:
            return self._inflater.decompress(data + b"\x00\x00\xff\xff")
        except zlib.error:
            return None

    def send_close(self, code=1000, reason=b"", raw=None):
        with self.cv:
            if self.closed_by_me is None:
                self.closed_by_me = True
            self.sent_close = True
        self.send(frame(8, raw if raw is not None else close_payload(code, reason)))
        self._maybe_finish()

    # --- state ---
    def wait(self, pred, timeout):
        with self.cv:
            return self.cv.wait_for(pred, timeout)

    def ended(self):
        return self.got_close or self.tcp_closed

    def _maybe_finish(self):
        # The closing handshake is complete: the server closes TCP first.
        with self.cv:
            done = self.sent_close and self.got_close and not self.tcp_closed
        if done:
            self.drop()

    def drop(self):
        with self.cv:
            if self.tcp_closed:
                return
            self.tcp_closed = True
            if self.dropped_by_me is None:
                self.dropped_by_me = True
            if self.closed_by_me is None:
                self.closed_by_me = True
            self.cv.notify_all()
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    # --- reading (own thread) ---
    def read_loop(self):
        buf = bytearray()
        msg_op, msg_parts, msg_compressed = None, [], False
        try:
            while True:
                frm = self._read_frame(buf)
                if frm is None:
                    break
                fin, rsv, op, masked, payload = frm
                if not masked:
                    self.violations.append("unmasked frame from the client")
                # RSV1 marks a compressed message on its first frame only.
                first_compressed = rsv == 4 and self.deflate is not None and op in (1, 2)
                if rsv and not first_compressed:
                    self.violations.append("client frame with RSV bits %d" % rsv)
                with self.cv:
                    after_close = self.got_close
                if after_close:
                    self.violations.append("client frame after its close frame")
                if op in (0, 1, 2):
                    if op != 0:
                        msg_op, msg_parts, msg_compressed = op, [payload], first_compressed
                    elif msg_op is None:
                        self.violations.append("client continuation without a message")
                        continue
                    else:
                        msg_parts.append(payload)
                    if fin:
                        data = b"".join(msg_parts)
                        if msg_compressed:
                            data = self._inflate(data)
                            if data is None:
                                self.violations.append("client message not inflatable with the window granted")
                                data = b""
                        with self.cv:
                            self.obs.append(("message", data, msg_op == 2))
                            self.cv.notify_all()
                        msg_op, msg_parts = None, []
                elif op == 10:
                    with self.cv:
                        self.obs.append(("pong", payload))
                        self.cv.notify_all()
                elif op == 9:
                    self.send(frame(10, payload))
                elif op == 8:
                    with self.cv:
                        self.got_close = True
                        if self.closed_by_me is None:
                            self.closed_by_me = False
                            self.close_time = time.monotonic()
                        if len(payload) >= 2:
                            self.remote_code = struct.unpack("!H", payload[:2])[0]
                            self.remote_reason = payload[2:]
                        answer = not self.sent_close
                        self.cv.notify_all()
                    if answer:
                        # Echo the code, as servers usually do (RFC 6455 5.5.1).
                        with self.cv:
                            self.sent_close = True
                        self.send(frame(8, payload[:2]))
                    self._maybe_finish()
                else:
                    self.violations.append("client frame with opcode %d" % op)
        except OSError:
            pass
        with self.cv:
            if not self.tcp_closed:
                self.tcp_closed = True
                self.dropped_by_me = False
                if self.closed_by_me is None:
                    self.closed_by_me = False
                    self.close_time = time.monotonic()
            self.cv.notify_all()

    def _recv_into(self, buf, n):
        while len(buf) < n:
            chunk = self.sock.recv(max(65536, n - len(buf)))
            if not chunk:
                return False
            buf += chunk
        return True

    def _read_frame(self, buf):
        if not self._recv_into(buf, 2):
            return None
        b0, b1 = buf[0], buf[1]
        n = b1 & 0x7F
        pos = 2
        if n == 126:
            if not self._recv_into(buf, 4):
                return None
            n = struct.unpack("!H", bytes(buf[2:4]))[0]
            pos = 4
        elif n == 127:
            if not self._recv_into(buf, 10):
                return None
            n = struct.unpack("!Q", bytes(buf[2:10]))[0]
            pos = 10
        masked = bool(b1 & 0x80)
        key = b""
        if masked:
            if not self._recv_into(buf, pos + 4):
                return None
            key = bytes(buf[pos:pos + 4])
            pos += 4
        if not self._recv_into(buf, pos + n):
            return None
        payload = bytes(buf[pos:pos + n])
        del buf[:pos + n]
        if masked:
            payload = unmask(payload, key)
        return bool(b0 & 0x80), (b0 >> 4) & 7, b0 & 0x0F, masked, payload


# ---------------------------------------------------------------------------
# Cases

class Case:
    def __init__(self, cid, desc, run, ok=None, nonstrict=None, close=None, informational=False,
                 timeout=None, deflate=None):
        self.id = cid
        # groups 12, 13: the answer's parameters (client_no_context_takeover,
        # client_max_window_bits or None)
        self.deflate = deflate
        self.desc = desc
        self.run = run                  # run(peer, state): the server's side of the case
        self.ok = [] if ok is None else ok
        self.nonstrict = nonstrict      # tolerated observations, or None
        # closedByMe, acceptable client close codes (None: empty/none accepted), requireClean
        self.close = close or (True, [1000], True)
        self.informational = informational
        self.timeout = timeout          # for the expected echo


def msg(payload, binary=False):
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    return ("message", payload, binary)


def pong(payload):
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    return ("pong", payload)


NORMAL = (True, [1000], True)
FAIL_1002 = (False, [1002], False)
FAIL_1007 = (False, [1007], False)

CASES = []


def add(*args, **kw):
    CASES.append(Case(*args, **kw))


def send_fn(frames, sync=False, chop=None, pause=0.0):
    def run(p, st):
        if chop is not None:
            p.send(b"".join(frames), chop=chop, pause=pause)
        else:
            p.send_frames(frames, sync=sync)
    return run


def build_cases(scale):
    # 1 Framing: text and binary messages of various lengths.
    lengths = [0, 125, 126, 127, 128, 65535, 65536]
    for group, op, fill, binary in ((1, 1, b"*", False), (2, 2, b"\xfe", True)):
        kind = "binary" if binary else "text"
        for i, n in enumerate(lengths, 1):
            payload = fill * n
            add("1.%d.%d" % (group, i), "Send %s message with payload length %d." % (kind, n),
                send_fn([frame(op, payload)]), [msg(payload, binary)])
        payload = fill * 65536
        add("1.%d.8" % group, "Send %s message with payload length 65536, sent in chops of 997 octets." % kind,
            send_fn([frame(op, payload)], chop=997), [msg(payload, binary)])

    # 2 Pings and pongs.
    add("2.1", "Send ping without payload.", send_fn([frame(9)]), [pong(b"")])
    add("2.2", "Send ping with small text payload.", send_fn([frame(9, "Hello, world!")]), [pong("Hello, world!")])
    bin8 = b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff"
    add("2.3", "Send ping with small binary (non UTF-8) payload.", send_fn([frame(9, bin8)]), [pong(bin8)])
    add("2.4", "Send ping with binary payload of 125 octets.", send_fn([frame(9, b"\xfe" * 125)]),
        [pong(b"\xfe" * 125)])
    add("2.5", "Send ping with binary payload of 126 octets.", send_fn([frame(9, b"\xfe" * 126)]), [],
        close=FAIL_1002)
    add("2.6", "Send ping with binary payload of 125 octets, sent in octet-wise chops.",
        send_fn([frame(9, b"\xfe" * 125)], chop=1, pause=0.002), [pong(b"\xfe" * 125)])
    add("2.7", "Send unsolicited pong without payload.", send_fn([frame(10)]), [])
    add("2.8", "Send unsolicited pong with payload.", send_fn([frame(10, "unsolicited pong payload")]), [])
    add("2.9", "Send unsolicited pong with payload, then ping with payload.",
        send_fn([frame(10, "unsolicited pong payload"), frame(9, "ping payload")]), [pong("ping payload")])
    pings = [frame(9, "payload-%d" % i) for i in range(10)]
    add("2.10", "Send 10 pings.", send_fn(pings), [pong("payload-%d" % i) for i in range(10)])
    add("2.11", "Send 10 pings, sent in octet-wise chops.", send_fn(pings, chop=1, pause=0.0005),
        [pong("payload-%d" % i) for i in range(10)])

    # 3 Reserved bits.
    hello = "Hello, world!"
    add("3.1", "Send small text message with RSV = 1.", send_fn([frame(1, hello, rsv=1)]), [], close=FAIL_1002)
    for cid, rsv, sync, chop in (("3.2", 2, False, None), ("3.3", 3, True, None), ("3.4", 4, False, 1)):
        how = {"3.2": "", "3.3": " Frames are sent one by one.", "3.4": " Octets are sent in octet-wise chops."}[cid]
        add(cid, "Send small text message, then send again with RSV = %d, then send ping.%s" % (rsv, how),
            send_fn([frame(1, hello), frame(1, hello, rsv=rsv), frame(9)], sync=sync, chop=chop,
                    pause=0.002 if chop else 0.0),
            [msg(hello)], nonstrict=[], close=FAIL_1002)
    add("3.5", "Send small binary message with RSV = 5.", send_fn([frame(2, b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff", rsv=5)]),
        [], close=FAIL_1002)
    add("3.6", "Send ping with payload and RSV = 6.", send_fn([frame(9, "ping payload", rsv=6)]), [], close=FAIL_1002)
    # Not a valid close frame: the client fails the connection.
    add("3.7", "Send close with RSV = 7.", send_fn([frame(8, close_payload(1000), rsv=7)]), [], close=FAIL_1002)

    # 4 Opcodes.
    for grp, ops in ((1, (3, 4, 5, 6, 7)), (2, (11, 12, 13, 14, 15))):
        a, b, c, d, e = ops
        add("4.%d.1" % grp, "Send frame with reserved opcode = %d." % a, send_fn([frame(a)]), [], close=FAIL_1002)
        add("4.%d.2" % grp, "Send frame with reserved opcode = %d and non-empty payload." % b,
            send_fn([frame(b, "reserved opcode payload")]), [], close=FAIL_1002)
        add("4.%d.3" % grp, "Send small text message, then frame with reserved opcode = %d, then ping." % c,
            send_fn([frame(1, hello), frame(c), frame(9)]), [msg(hello)], nonstrict=[], close=FAIL_1002)
        add("4.%d.4" % grp,
            "Send small text message, then frame with reserved opcode = %d and non-empty payload, then ping." % d,
            send_fn([frame(1, hello), frame(d, "reserved opcode payload"), frame(9)], sync=True), [msg(hello)],
            nonstrict=[], close=FAIL_1002)
        add("4.%d.5" % grp,
            "Send small text message, then frame with reserved opcode = %d and non-empty payload, then ping. "
            "Octets are sent in octet-wise chops." % e,
            send_fn([frame(1, hello), frame(e, "reserved opcode payload"), frame(9)], chop=1, pause=0.002),
            [msg(hello)], nonstrict=[], close=FAIL_1002)

    # 5 Fragmentation.
    add("5.1", "Send ping fragmented into 2 fragments.",
        send_fn([frame(9, "fragment1", fin=False), frame(0, "fragment2")]), [], close=FAIL_1002)
    add("5.2", "Send pong fragmented into 2 fragments.",
        send_fn([frame(10, "fragment1", fin=False), frame(0, "fragment2")]), [], close=FAIL_1002)
    two = [frame(1, "fragment1", fin=False), frame(0, "fragment2")]
    add("5.3", "Send text message unfragmented... fragmented into 2 fragments.", send_fn(two),
        [msg("fragment1fragment2")])
    add("5.4", "Send text message fragmented into 2 fragments, octet-wise chops.",
        send_fn(two, chop=1, pause=0.002), [msg("fragment1fragment2")])
    add("5.5", "Send text message fragmented into 2 fragments, one chop per frame.", send_fn(two, sync=True),
        [msg("fragment1fragment2")])
    withping = [frame(1, "fragment1", fin=False), frame(9, "ping payload"), frame(0, "fragment2")]
    exp = [pong("ping payload"), msg("fragment1fragment2")]
    add("5.6", "Send text message fragmented into 2 fragments, with ping in-between.", send_fn(withping), exp)
    add("5.7", "Send text message fragmented into 2 fragments, with ping in-between, octet-wise chops.",
        send_fn(withping, chop=1, pause=0.002), exp)
    add("5.8", "Send text message fragmented into 2 fragments, with ping in-between, one chop per frame.",
        send_fn(withping, sync=True), exp)
    nothing_fin = [frame(0, "non-continuation payload"), frame(1, "Hello, world!")]
    nothing_nofin = [frame(0, "non-continuation payload", fin=False), frame(1, "Hello, world!")]
    for cid, frames, how, kw in (("5.9", nothing_fin, "FIN = true", {}),
                                 ("5.10", nothing_fin, "FIN = true", {"sync": True}),
                                 ("5.11", nothing_fin, "FIN = true", {"chop": 1, "pause": 0.002}),
                                 ("5.12", nothing_nofin, "FIN = false", {}),
                                 ("5.13", nothing_nofin, "FIN = false", {"sync": True}),
                                 ("5.14", nothing_nofin, "FIN = false", {"chop": 1, "pause": 0.002})):
        add(cid, "Send unfragmented text message after continuation frame with %s, where there is nothing "
            "to continue." % how, send_fn(frames, **kw), [], close=FAIL_1002)
    add("5.15", "Send text message fragmented into 2 fragments, then continuation frame with FIN = false where "
        "there is nothing to continue, then unfragmented text message, all sent in one chop.",
        send_fn([frame(1, "fragment1", fin=False), frame(0, "fragment2"), frame(0, "fragment3", fin=False),
                 frame(1, "fragment4")]), [msg("fragment1fragment2")], nonstrict=[], close=FAIL_1002)
    for cid, fin in (("5.16", False), ("5.17", True)):
        seq = []
        for _ in range(2):
            seq += [frame(0, "fragment1", fin=fin), frame(1, "fragment2", fin=False), frame(0, "fragment3")]
        add(cid, "Send continuation frame with FIN = %s where there is nothing to continue, then text message "
            "fragmented into 2 fragments (twice)." % str(fin).lower(), send_fn(seq), [], close=FAIL_1002)
    add("5.18", "Send text message fragmented into 2 fragments, with both frame opcodes set to text.",
        send_fn([frame(1, "fragment1", fin=False), frame(1, "fragment2")]), [], close=FAIL_1002)

    def five_fragments(sync):
        def run(p, st):
            p.send_frames([frame(1, "fragment1", fin=False), frame(0, "fragment2", fin=False),
                           frame(9, "pongme 1!")], sync=sync)
            time.sleep(PAUSE)
            p.send_frames([frame(0, "fragment3", fin=False)], sync=sync)
            time.sleep(PAUSE)
            p.send_frames([frame(0, "fragment4", fin=False), frame(9, "pongme 2!"), frame(0, "fragment5")],
                          sync=sync)
        return run
    exp5 = [pong("pongme 1!"), pong("pongme 2!"), msg("fragment1fragment2fragment3fragment4fragment5")]
    add("5.19", "Send text message fragmented into 5 fragments, with 2 pings in-between (with pauses).",
        five_fragments(False), exp5)
    add("5.20", "Same as 5.19, one chop per frame.", five_fragments(True), exp5)

    # 6 UTF-8 handling.
    add("6.1.1", "Send text message of length 0.", send_fn([frame(1, b"")]), [msg(b"")])
    add("6.1.2", "Send fragmented text message, 3 fragments each of length 0.",
        send_fn([frame(1, b"", fin=False), frame(0, b"", fin=False), frame(0, b"")]), [msg(b"")])
    add("6.1.3", "Send fragmented text message, 3 fragments, first and last of length 0.",
        send_fn([frame(1, b"", fin=False), frame(0, "middle frame payload", fin=False), frame(0, b"")]),
        [msg("middle frame payload")])
    valid = "Hello-µ@ßöäüàá-UTF-8!!".encode("utf-8")
    add("6.2.1", "Send a valid UTF-8 text message in one fragment.", send_fn([frame(1, valid)]), [msg(valid)])
    add("6.2.2", "Send a valid UTF-8 text message in two fragments, fragmented on UTF-8 code point boundary.",
        send_fn([frame(1, "Hello-µ@ßöä", fin=False), frame(0, "üàá-UTF-8!!")]), [msg(valid)])

    def octet_frames(payload, op=1):
        frames = []
        for i in range(len(payload)):
            frames.append(frame(op if i == 0 else 0, payload[i:i + 1], fin=(i == len(payload) - 1)))
        return frames or [frame(op, b"")]
    add("6.2.3", "Send a valid UTF-8 text message in fragments of 1 octet.", send_fn(octet_frames(valid)),
        [msg(valid)])
    kosme = b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"
    add("6.2.4", "Send a valid UTF-8 text message in fragments of 1 octet (κόσμε).", send_fn(octet_frames(kosme)),
        [msg(kosme)])
    bad = b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80\x65\x64\x69\x74\x65\x64"
    add("6.3.1", "Send invalid UTF-8 text message unfragmented.", send_fn([frame(1, bad)]), [], close=FAIL_1007)
    add("6.3.2", "Send invalid UTF-8 text message in fragments of 1 octet.", send_fn(octet_frames(bad)), [],
        close=FAIL_1007)

    def failfast(parts, frames):
        # Sends the parts with pauses; a client that fails only after the
        # last part did not fail fast.
        def run(p, st):
            if frames:
                p.send(frame(1, parts[0], fin=False))
                time.sleep(PAUSE)
                p.send(frame(0, parts[1], fin=False))
            else:
                total = sum(len(x) for x in parts)
                p.send(frame(1, b"", length=total) + parts[0])
                time.sleep(PAUSE)
                p.send(parts[1])
            if p.wait(p.ended, PAUSE * 4):
                return
            st["late"] = True
            p.send(frame(0, parts[2]) if frames else parts[2])
        return run
    ff1 = [b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5", b"\xf4\x90\x80\x80", b"\x65\x64\x69\x74\x65\x64"]
    ff2 = [b"\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xf4", b"\x90", b"\x80\x80\x65\x64\x69\x74\x65\x64"]
    add("6.4.1", "Send invalid UTF-8 text message in 3 fragments; the 2nd makes it invalid (fail fast).",
        failfast(ff1, True), [], close=FAIL_1007)
    add("6.4.2", "Send invalid UTF-8 text message in 3 fragments; the 2nd is one octet that makes it invalid.",
        failfast(ff2, True), [], close=FAIL_1007)
    add("6.4.3", "Send invalid UTF-8 text message in 1 frame in 3 chops; the 2nd chop makes it invalid.",
        failfast(ff1, False), [], close=FAIL_1007)
    add("6.4.4", "Send invalid UTF-8 text message in 1 frame in 3 chops; the 2nd chop is one invalid octet.",
        failfast(ff2, False), [], close=FAIL_1007)

    vectors = []  # (group, description, payload, valid)
    vectors += [(5, "valid UTF-8", p, True) for p in (
        b"\x68\x65\x6c\x6c\x6f\x24\x77\x6f\x72\x6c\x64", b"\x68\x65\x6c\x6c\x6f\xc2\xa2\x77\x6f\x72\x6c\x64",
        b"\x68\x65\x6c\x6c\x6f\xe2\x82\xac\x77\x6f\x72\x6c\x64",
        b"\x68\x65\x6c\x6c\x6f\xf0\xa4\xad\xa2\x77\x6f\x72\x6c\x64", kosme)]
    prefixes = [kosme[:n] for n in (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11)]
    for pfx in prefixes:
        vectors.append((6, "κόσμε prefix", pfx, pfx in (kosme[:2], kosme[:5], kosme[:7], kosme[:9], kosme)))
    vectors += [(7, "first possible sequence of a certain length", p, True)
                for p in (b"\x00", b"\xc2\x80", b"\xe0\xa0\x80", b"\xf0\x90\x80\x80")]
    vectors += [(8, "first possible 5/6-octet sequence", p, False)
                for p in (b"\xf8\x88\x80\x80\x80", b"\xfc\x84\x80\x80\x80\x80")]
    vectors += [(9, "last possible sequence of a certain length", p, True)
                for p in (b"\x7f", b"\xdf\xbf", b"\xef\xbf\xbf", b"\xf4\x8f\xbf\xbf")]
    vectors += [(10, "last possible 4/5/6-octet sequence beyond U+10FFFF", p, False)
                for p in (b"\xf7\xbf\xbf\xbf", b"\xfb\xbf\xbf\xbf\xbf", b"\xfd\xbf\xbf\xbf\xbf\xbf")]
    vectors += [(11, "other boundary condition", p, v) for p, v in (
        (b"\xed\x9f\xbf", True), (b"\xee\x80\x80", True), (b"\xef\xbf\xbd", True), (b"\xf4\x8f\xbf\xbf", True),
        (b"\xf4\x90\x80\x80", False))]
    vectors += [(12, "unexpected continuation octets", p, False) for p in (
        b"\x80", b"\xbf", b"\x80\xbf", b"\x80\xbf\x80", b"\x80\xbf\x80\xbf", b"\x80\xbf\x80\xbf\x80",
        b"\x80\xbf\x80\xbf\x80\xbf", bytes(range(0x80, 0xc0)))]
    vectors += [(13, "lonely start characters", b"".join(bytes([c, 0x20]) for c in range(lo, hi + 1)), False)
                for lo, hi in ((0xc0, 0xdf), (0xe0, 0xef), (0xf0, 0xf7), (0xf8, 0xfb), (0xfc, 0xfd))]
    missing = [b"\xc0", b"\xe0\x80", b"\xf0\x80\x80", b"\xf8\x80\x80\x80", b"\xfc\x80\x80\x80\x80", b"\xdf",
               b"\xef\xbf", b"\xf7\xbf\xbf", b"\xfb\xbf\xbf\xbf", b"\xfd\xbf\xbf\xbf\xbf"]
    vectors += [(14, "sequence with last continuation octet missing", p, False) for p in missing]
    vectors += [(15, "concatenation of incomplete sequences", b"".join(missing), False)]
    vectors += [(16, "impossible octets", p, False) for p in (b"\xfe", b"\xff", b"\xfe\xfe\xff\xff")]
    vectors += [(17, "overlong ASCII character", p, False) for p in (
        b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xf8\x80\x80\x80\xaf", b"\xfc\x80\x80\x80\x80\xaf")]
    vectors += [(18, "maximum overlong sequence", p, False) for p in (
        b"\xc1\xbf", b"\xe0\x9f\xbf", b"\xf0\x8f\xbf\xbf", b"\xf8\x87\xbf\xbf\xbf", b"\xfc\x83\xbf\xbf\xbf\xbf")]
    vectors += [(19, "overlong NUL", p, False) for p in (
        b"\xc0\x80", b"\xe0\x80\x80", b"\xf0\x80\x80\x80", b"\xf8\x80\x80\x80\x80", b"\xfc\x80\x80\x80\x80\x80")]
    vectors += [(20, "single UTF-16 surrogate", p, False) for p in (
        b"\xed\xa0\x80", b"\xed\xad\xbf", b"\xed\xae\x80", b"\xed\xaf\xbf", b"\xed\xb0\x80", b"\xed\xbe\x80",
        b"\xed\xbf\xbf")]
    vectors += [(21, "paired UTF-16 surrogates", a + b, False)
                for a in (b"\xed\xa0\x80", b"\xed\xad\xbf", b"\xed\xae\x80", b"\xed\xaf\xbf")
                for b in (b"\xed\xb0\x80", b"\xed\xbf\xbf")]
    nonchars = [chr(0xFFFE), chr(0xFFFF)]
    for plane in range(1, 17):
        nonchars += [chr(plane * 0x10000 + 0xFFFE), chr(plane * 0x10000 + 0xFFFF)]
    vectors += [(22, "non-character code point (valid UTF-8)", c.encode("utf-8"), True) for c in nonchars]
    vectors += [(23, "Unicode special (valid UTF-8)", chr(c).encode("utf-8"), True)
                for c in (0xFFF9, 0xFFFA, 0xFFFB, 0xFFFC, 0xFFFD, 0xFEFF, 0xFFFE)]
    counters = {}
    for grp, what, payload, ok in vectors:
        counters[grp] = counters.get(grp, 0) + 1
        cid = "6.%d.%d" % (grp, counters[grp])
        desc = "Send a text message with payload %s which is %s UTF-8 (%s) in 1 fragment." % (
            payload[:24].hex(), "valid" if ok else "not valid", what)
        if ok:
            add(cid, desc, send_fn([frame(1, payload)]), [msg(payload)])
        else:
            add(cid, desc, send_fn([frame(1, payload)]), [], close=FAIL_1007)

    # 7 Close handling.
    def closing(pre, code=1000, reason=b"", post=(), raw=None):
        def run(p, st):
            p.send_frames(list(pre))
            p.send_close(code, reason, raw=raw)
            if post:
                p.send_frames(list(post))
        return run
    add("7.1.1", "Send a message followed by a close frame.", closing([frame(1, "Hello World!")]),
        [msg("Hello World!")])
    add("7.1.2", "Send two close frames.", closing([], post=[frame(8, close_payload(1000))]), [])
    add("7.1.3", "Send a ping after close message.", closing([], post=[frame(9)]), [])
    add("7.1.4", "Send text message after sending a close frame.", closing([], post=[frame(1, "Hello World!")]), [])
    add("7.1.5", "Send message fragment1 followed by close then fragment.",
        closing([frame(1, "fragment1", fin=False)], post=[frame(0, "fragment2")]), [])
    big = b"*" * (256 * 1024)
    add("7.1.6", "Send 256K message followed by close then a ping.",
        closing([frame(1, big)], post=[frame(9, "Hello World!")]), [msg(big)], nonstrict=[], informational=True)
    add("7.3.1", "Send close with payload length 0 (no close code, no close reason).", closing([], raw=b""), [],
        close=(True, [1000, None], True))
    add("7.3.2", "Send close with payload length 1.", closing([], raw=b"\x03"), [], close=(True, [1002], False))
    add("7.3.3", "Send close with payload length 2 (regular close with a code).", closing([]), [])
    add("7.3.4", "Send close with close code and close reason.", closing([], reason="Hello World!"), [])
    add("7.3.5", "Send close with close code and close reason of maximum length (123).", closing([], reason="*" * 123),
        [])
    add("7.3.6", "Send close with close code and close reason which is too long (124) - total frame payload 126.",
        closing([], raw=close_payload(1000, "*" * 124)), [], close=(True, [1002], False))
    add("7.5.1", "Send close with invalid UTF-8 payload.", closing([], raw=close_payload(1000, bad)), [],
        close=(True, [1007], False))
    for i, code in enumerate((1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999), 1):
        add("7.7.%d" % i, "Send close with valid close code %d." % code, closing([], raw=close_payload(code)), [],
            close=(True, [1000, code], True))
    for i, code in enumerate((0, 999, 1004, 1005, 1006, 1016, 1100, 2000, 2999), 1):
        add("7.9.%d" % i, "Send close with invalid close code %d." % code, closing([], raw=close_payload(code)), [],
            close=(True, [1002], False))
    for i, code in enumerate((5000, 65535), 1):
        add("7.13.%d" % i, "Send close with close code %d." % code, closing([], raw=close_payload(code)), [],
            close=(True, [1000, 1002, code], False), informational=True)

    # 9 Limits and performance (sizes divided by scale).
    mib = 1024 * 1024
    sizes = [64 * 1024, 256 * 1024, mib, 4 * mib, 8 * mib, 16 * mib]
    sizes = [max(64 * 1024, s // scale) if s >= mib else s for s in sizes]
    for grp, op, fill, binary in ((1, 1, b"*", False), (2, 2, b"\xfe", True)):
        for i, n in enumerate(sizes, 1):
            payload = fill * n
            add("9.%d.%d" % (grp, i), "Send %s message of %d octets." % ("binary" if binary else "text", n),
                send_fn([frame(op, payload)]), [msg(payload, binary)], timeout=120)
    total = 4 * mib // scale
    for grp, op, fill, binary in ((3, 1, b"*", False), (4, 2, b"\xfe", True)):
        for i, fs in enumerate((64, 256, 1024, 4096, 16384, 65536, 256 * 1024, mib, 4 * mib), 1):
            fs = min(fs, total)
            payload = fill * total
            frames = [frame(op if k == 0 else 0, payload[k:k + fs], fin=(k + fs >= total))
                      for k in range(0, total, fs)]
            add("9.%d.%d" % (grp, i), "Send fragmented %s message of %d octets in frames of %d." % (
                "binary" if binary else "text", total, fs), send_fn(frames), [msg(payload, binary)], timeout=120)
    total = mib // scale
    for grp, op, fill, binary in ((5, 1, b"*", False), (6, 2, b"\xfe", True)):
        for i, chop in enumerate((64, 128, 256, 512, 1024, 2048), 1):
            payload = fill * total
            add("9.%d.%d" % (grp, i), "Send %s message of %d octets in chops of %d." % (
                "binary" if binary else "text", total, chop), send_fn([frame(op, payload)], chop=chop),
                [msg(payload, binary)], timeout=120)
    rounds = max(1, 1000 // scale)
    for grp, op, fill, binary in ((7, 1, b"*", False), (8, 2, b"\xfe", True)):
        for i, n in enumerate((0, 16, 64, 256, 1024, 4096), 1):
            payload = fill * n

            def rtt(p, st, payload=payload, op=op):
                for k in range(rounds):
                    p.send(frame(op, payload))
                    if not p.wait(lambda k=k: len(p.obs) > k or p.ended(), ECHO_TIMEOUT):
                        return
            add("9.%d.%d" % (grp, i), "Send %d %s messages of %d octets, one after the echo of the other." % (
                rounds, "binary" if binary else "text", n), rtt, [msg(payload, binary)] * rounds, timeout=120)

    # 10 Auto-fragmentation.
    payload = b"*" * 65536
    frames = [frame(1 if k == 0 else 0, payload[k:k + 1300], fin=(k + 1300 >= len(payload)))
              for k in range(0, len(payload), 1300)]
    add("10.1.1", "Send text message with payload of length 65536 auto-fragmented with autoFragmentSize = 1300.",
        send_fn(frames), [msg(payload)])


# 12, 13 Compression: messages of these sizes (octets, frame size; 0: one
# frame), as in the suite.
COMPRESSION_SIZES = [(16, 0), (64, 0), (256, 0), (1024, 0), (4096, 0), (8192, 0), (16384, 0), (32768, 0),
                     (65536, 0), (131072, 0), (8192, 256), (16384, 256), (32768, 256), (65536, 256),
                     (131072, 256), (131072, 1024), (131072, 4096), (131072, 32768)]


def compression_data():
    """Generated stand-ins for the suite's data files: (name, bytes, binary)."""
    import random
    rnd = random.Random(12)
    words = ("the of and to in is that it was for on are as with his they at be this from have or by one had "
             "not but what all were when we there can an your which their said if do will each about how up "
             "out them then she many some so these would other into has more her two like him see time").split()
    n = 300 * 1024
    json_text, text, html = [], [], []
    size = 0
    i = 0
    while size < n:
        item = '{"id":%d,"price":%d.%02d,"qty":%d,"side":"%s","pair":"XBT/USD","ts":"2024-05-%02dT10:%02d:%02d"},' % (
            i, 60000 + rnd.randrange(5000), rnd.randrange(100), rnd.randrange(1000),
            rnd.choice(("buy", "sell")), 1 + i % 28, i % 60, (i * 7) % 60)
        json_text.append(item)
        sentence = " ".join(rnd.choice(words) for _ in range(rnd.randrange(5, 18))).capitalize() + ". "
        text.append(sentence)
        html.append('<div class="row"><a href="/item/%d">%s</a><span>%d</span></div>\n' % (
            i, sentence.strip(), rnd.randrange(100000)))
        size += len(item)
        i += 1
    image = bytes((x * 3 + (x // 640) * 5 + rnd.randrange(4)) & 0xFF for x in range(n))
    noise = rnd.randbytes(n)
    return [("JSON data", ("[" + "".join(json_text)).encode()[:n], False),
            ("image-like binary data", image, True),
            ("human readable text", "".join(text).encode()[:n], False),
            ("HTML", ("<html><body>" + "".join(html)).encode()[:n], False),
            ("binary data that hardly compresses", noise, True)]


def compressed_echo(count, size, fragment, data, binary):
    payloads = [data[(k * size) % (len(data) - size):][:size] for k in range(count)]

    def run(p, st):
        for k, payload in enumerate(payloads):
            p.send_compressed(payload, binary, fragment)
            if not p.wait(lambda k=k: len(p.obs) > k or p.ended(), ECHO_TIMEOUT):
                return
    return run, [msg(x, binary) for x in payloads]


def build_compression_cases(scale):
    count = max(1, 1000 // (25 * scale))
    data_sets = compression_data()
    groups = [("12.%d" % g, name, data, binary, (False, None)) for g, (name, data, binary) in enumerate(data_sets, 1)]
    json_data = data_sets[0][1]
    # The suite's answers: (client_no_context_takeover, client_max_window_bits);
    # 8 becomes 9 (see the module's notes).
    for g, accept in enumerate(((False, None), (True, None), (False, 9), (False, 15), (True, 9), (True, 15),
                                (True, 9)), 1):
        groups.append(("13.%d" % g, "JSON data", json_data, False, accept))
    for gid, name, data, binary, accept in groups:
        for i, (size, fragment) in enumerate(COMPRESSION_SIZES, 1):
            run, ok = compressed_echo(count, size, fragment, data, binary)
            params = "" if accept == (False, None) else " The server answers %s." % "; ".join(
                x for x in ("client_no_context_takeover" if accept[0] else "",
                            "client_max_window_bits=%d" % accept[1] if accept[1] else "") if x)
            add("%s.%d" % (gid, i), "Send %d compressed messages of %s, each of payload size %d, auto-fragment "
                "to %d octets.%s" % (count, name, size, fragment, params), run, ok, timeout=60, deflate=accept)


def negotiate_deflate(case, offer_header):
    """The answer to the client's offers for a compression case: (parameters,
    the Sec-WebSocket-Extensions value) or (None, problem)."""
    for offer in offer_header.split(","):
        parts = [x.strip() for x in offer.split(";")]
        if parts[0].lower() != "permessage-deflate":
            continue
        params = {}
        for x in parts[1:]:
            name, _, value = x.partition("=")
            params[name.strip().lower()] = value.strip().strip('"')
        no_ctx, client_bits = case.deflate
        if client_bits is not None and "client_max_window_bits" not in params:
            continue  # the client cannot take a window answer it did not offer
        d = {"client_no_context_takeover": no_ctx or "client_no_context_takeover" in params,
             "client_max_window_bits": client_bits or 15,
             "server_no_context_takeover": "server_no_context_takeover" in params,
             "server_max_window_bits": 15}
        answer = ["permessage-deflate"]
        if d["server_no_context_takeover"]:
            answer.append("server_no_context_takeover")
        if params.get("server_max_window_bits"):
            bits = int(params["server_max_window_bits"])
            d["server_max_window_bits"] = max(9, bits)  # zlib compresses with 9 at least; 8 is never sent
            answer.append("server_max_window_bits=%d" % bits)
        if d["client_no_context_takeover"]:
            answer.append("client_no_context_takeover")
        if client_bits is not None:
            answer.append("client_max_window_bits=%d" % client_bits)
        return d, "; ".join(answer)
    return None, "no acceptable permessage-deflate offer in %r" % offer_header


def judge(case, p, st, duration):
    with p.cv:
        obs = list(p.obs)
    notes = []
    if obs == case.ok:
        behavior = OK
    elif case.nonstrict is not None and obs == case.nonstrict:
        behavior = NON_STRICT
        notes.append("the client failed before echoing what came before the fault")
    else:
        behavior = FAILED
        notes.append("expected %s, got %s" % (summarise(case.ok), summarise(obs)))
    if st.get("late") and behavior == OK:
        behavior = NON_STRICT
        notes.append("the client did not fail fast")
    if p.violations:
        behavior = FAILED
        notes.append("client violations: " + "; ".join(sorted(set(p.violations))))
    closed_by_me, codes, clean = case.close
    if p.closed_by_me is None:
        close_behavior = FAILED
        notes.append("the connection was not closed")
    elif p.closed_by_me != closed_by_me:
        close_behavior = FAILED
        notes.append("the connection was failed by the wrong endpoint")
    elif clean and not (p.sent_close and p.got_close):
        close_behavior = UNCLEAN
        notes.append("the closing handshake was required and did not happen")
    elif p.got_close and p.remote_code is not None and p.remote_code not in codes:
        close_behavior = WRONG_CODE
        notes.append("close code %s, expected %s" % (p.remote_code, codes))
    elif p.got_close and p.remote_code is None and None not in codes and clean:
        close_behavior = WRONG_CODE
        notes.append("empty close, expected %s" % codes)
    elif p.dropped_by_me is False:
        close_behavior = FAILED_BY_CLIENT
        notes.append("the client closed the TCP connection first (the server should)")
    else:
        close_behavior = OK
    if case.informational and behavior != FAILED:
        behavior = INFORMATIONAL
    verdict = behavior
    if close_behavior in (FAILED, WRONG_CODE, UNCLEAN) and not case.informational:
        verdict = FAILED
    return {
        "description": case.desc,
        "behavior": behavior,
        "behaviorClose": close_behavior,
        "verdict": verdict,
        "remoteCloseCode": p.remote_code,
        "closedByMe": p.closed_by_me,
        "droppedByMe": p.dropped_by_me,
        "duration": int(duration * 1000),
        "result": "; ".join(notes) if notes else "as expected",
    }


def summarise(obs):
    out = []
    for o in obs[:4]:
        if o[0] == "message":
            out.append("%s message %d octets %r" % ("binary" if o[2] else "text", len(o[1]), o[1][:16]))
        else:
            out.append("pong %r" % o[1][:16])
    if len(obs) > 4:
        out.append("... (%d in all)" % len(obs))
    return "[" + ", ".join(out) + "]"


def run_case(case, p):
    st = {}
    start = time.monotonic()
    reader = threading.Thread(target=p.read_loop, daemon=True)
    reader.start()
    case.run(p, st)
    closed_by_me, _, _ = case.close
    timeout = case.timeout or ECHO_TIMEOUT
    if closed_by_me:
        if case.ok:
            p.wait(lambda: len(p.obs) >= len(case.ok) or p.ended(), timeout)
        # Anything beyond the expected observations, the client sends before
        # its answer to this close, which the judgement waits for.
        if not p.sent_close and not p.ended():
            p.send_close(1000)
    else:
        if case.ok:
            p.wait(lambda: len(p.obs) >= len(case.ok) or p.ended(), timeout)
        if not p.wait(p.ended, FAIL_TIMEOUT):
            p.send_close(1000)
    # The closing handshake, then the server closes TCP.
    p.wait(lambda: p.got_close or p.tcp_closed, CLOSE_TIMEOUT)
    p.drop()
    reader.join(CLOSE_TIMEOUT)
    return judge(case, p, st, time.monotonic() - start)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, addr, args):
        super().__init__(addr, Handler)
        self.args = args
        self.results = {}
        self.lock = threading.Lock()
        self.reported = threading.Event()
        self.active = 0  # runCase sessions not judged yet
        self.idle = threading.Condition(self.lock)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        srv = self.server
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = sock.recv(4096)
            if not chunk:
                return
            head += chunk
            if len(head) > 65536:
                return
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            name = name.strip().lower()
            # A repeated header is one comma-separated list (RFC 9110 5.3).
            headers[name] = headers[name] + ", " + value.strip() if name in headers else value.strip()
        url = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(url.query)
        problems = []
        if method != "GET":
            problems.append("method %s" % method)
        if headers.get("upgrade", "").lower() != "websocket":
            problems.append("no Upgrade: websocket")
        if "upgrade" not in headers.get("connection", "").lower():
            problems.append("no Connection: Upgrade")
        if headers.get("sec-websocket-version") != "13":
            problems.append("Sec-WebSocket-Version is not 13")
        key = headers.get("sec-websocket-key", "")
        try:
            if len(base64.b64decode(key, validate=True)) != 16:
                problems.append("Sec-WebSocket-Key is not 16 octets")
        except Exception:
            problems.append("Sec-WebSocket-Key is not base64")
        if problems:
            sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            if url.path == "/runCase":
                self.record(query, {"verdict": FAILED, "behavior": FAILED, "behaviorClose": FAILED,
                                    "result": "bad opening handshake: " + "; ".join(problems)})
            return
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        extension, deflate, refused = "", None, None
        case = None
        if url.path == "/runCase":
            try:
                n = int(query.get("case", ["0"])[0])
            except ValueError:
                n = 0
            case = CASES[n - 1] if 1 <= n <= len(CASES) else None
        if case is not None and case.deflate is not None:
            deflate, answer = negotiate_deflate(case, headers.get("sec-websocket-extensions", ""))
            if deflate is None:
                refused = answer
            else:
                extension = "Sec-WebSocket-Extensions: %s\r\n" % answer
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n%s\r\n" % (accept, extension)).encode())
        p = Peer(sock)
        p.deflate = deflate
        if refused is not None:
            # The case cannot run: judged FAILED, and the session closed.
            self.record(query, {"description": case.desc, "verdict": FAILED, "behavior": FAILED,
                                "behaviorClose": OK, "result": refused}, case)
            self.simple(p, b"")
            return
        if url.path == "/getCaseCount":
            self.simple(p, frame(1, str(len(CASES))))
        elif url.path == "/runCase":
            try:
                n = int(query.get("case", ["0"])[0])
            except ValueError:
                n = 0
            if not 1 <= n <= len(CASES):
                self.simple(p, b"")
                return
            case = CASES[n - 1]
            with srv.lock:
                srv.active += 1
            try:
                result = run_case(case, p)
                self.record(query, result, case)
            finally:
                with srv.lock:
                    srv.active -= 1
                    srv.idle.notify_all()
        elif url.path == "/updateReports":
            self.write_report(query.get("agent", ["?"])[0])
            self.simple(p, b"")
            srv.reported.set()
        else:
            self.simple(p, b"")

    def simple(self, p, data):
        reader = threading.Thread(target=p.read_loop, daemon=True)
        reader.start()
        if data:
            p.send(data)
        p.send_close(1000)
        p.wait(lambda: p.got_close or p.tcp_closed, CLOSE_TIMEOUT)
        p.drop()
        reader.join(CLOSE_TIMEOUT)

    def record(self, query, result, case=None):
        agent = query.get("agent", ["?"])[0]
        try:
            n = int(query.get("case", ["0"])[0])
        except ValueError:
            return
        cid = case.id if case else CASES[n - 1].id if 1 <= n <= len(CASES) else str(n)
        with self.server.lock:
            self.server.results.setdefault(agent, {})[cid] = result
        if self.server.args.verbose:
            print("case %s: %s (%s / %s) %s" % (cid, result["verdict"], result["behavior"],
                                                result["behaviorClose"], result["result"]), flush=True)

    def write_report(self, agent):
        srv = self.server
        with srv.lock:
            # The client may ask before the last case's verdict is written.
            srv.idle.wait_for(lambda: srv.active == 0, 30)
            got = dict(srv.results.get(agent, {}))
        report = {}
        for case in CASES:
            report[case.id] = got.get(case.id, {"description": case.desc, "verdict": FAILED, "behavior": FAILED,
                                                "behaviorClose": FAILED, "result": "case not run"})
        path = srv.args.report
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({agent: report}, f, indent=1, sort_keys=False)
        os.replace(tmp, path)
        counts = {}
        for r in report.values():
            counts[r["verdict"]] = counts.get(r["verdict"], 0) + 1
        print("report for %s: %d cases, %s" % (agent, len(report), ", ".join(
            "%s %d" % kv for kv in sorted(counts.items()))), flush=True)
        for cid, r in report.items():
            if r["verdict"] == FAILED:
                print("FAILED %s: %s -- %s" % (cid, r.get("description", ""), r["result"]), flush=True)
        srv.failed = [cid for cid, r in report.items() if r["verdict"] == FAILED]


def main():
    global FAIL_TIMEOUT
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=9001)
    ap.add_argument("--port-file", help="write the port listened on here once listening")
    ap.add_argument("--report", default="report.json")
    ap.add_argument("--scale", type=int, default=4, help="divide the sizes of group 9 by this")
    ap.add_argument("--exit-after-report", action="store_true",
                    help="exit after updateReports: status 1 when a case FAILED")
    ap.add_argument("--timeout", type=float, default=0, help="exit with status 3 after this many seconds")
    ap.add_argument("--fail-timeout", type=float, default=FAIL_TIMEOUT,
                    help="seconds a client has to fail the connection where it must")
    ap.add_argument("--cases", default="", help="comma-separated case ids to run (default: all)")
    ap.add_argument("--compression", action="store_true",
                    help="run the permessage-deflate cases of groups 12 and 13 instead of the others")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    FAIL_TIMEOUT = args.fail_timeout
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        sys.exit("loopback only")
    if args.compression:
        build_compression_cases(max(1, args.scale))
    else:
        build_cases(max(1, args.scale))
    if args.cases:
        wanted = set(args.cases.split(","))
        CASES[:] = [c for c in CASES if c.id in wanted]
    srv = Server((args.host, args.port), args)
    srv.failed = []
    port = srv.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print("fuzzing server on %s:%d, %d cases" % (args.host, port, len(CASES)), flush=True)
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    if not args.exit_after_report:
        thread.join()
        return 0
    if not srv.reported.wait(args.timeout or None):
        print("fuzzing server: no updateReports within %g s" % args.timeout, flush=True)
        return 3
    time.sleep(0.2)  # the updateReports session ends
    srv.shutdown()
    return 1 if srv.failed else 0


if __name__ == "__main__":
    sys.exit(main())
