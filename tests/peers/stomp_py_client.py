#!/usr/bin/python3
"""A STOMP client that is not ours (Debian's python3-stomp) over plain STOMP/TCP,
for the RabbitMQ cross-checks of the STOMP tests.

  stomp_py_client.py PORT send DESTINATION TEXT
  stomp_py_client.py PORT receive DESTINATION COUNT TIMEOUT_SECONDS

receive prints one line per message: repr() of the body, then of the x-note
header (the escaping check). Exit status 1 when the messages do not come in time.
"""
import sys
import threading

import stomp


class Listener(stomp.ConnectionListener):
    def __init__(self, count):
        self.count = count
        self.lines = []
        self.done = threading.Event()

    def on_message(self, frame):
        self.lines.append("%r %r" % (frame.body, frame.headers.get("x-note")))
        if len(self.lines) >= self.count:
            self.done.set()


def main():
    port, mode, destination = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    conn = stomp.Connection([("127.0.0.1", port)], heartbeats=(0, 0), auto_decode=True)
    listener = Listener(int(sys.argv[4]) if mode == "receive" else 0)
    conn.set_listener("", listener)
    conn.connect("guest", "guest", wait=True, headers={"host": "/"})
    if mode == "send":
        conn.send(destination=destination, body=sys.argv[4], headers={"x-note": "py:a\nb"})
        conn.disconnect(receipt="bye")
        return 0
    conn.subscribe(destination=destination, id="py-1", ack="auto")
    ok = listener.done.wait(float(sys.argv[5]))
    for line in listener.lines:
        print(line, flush=True)
    conn.disconnect()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
