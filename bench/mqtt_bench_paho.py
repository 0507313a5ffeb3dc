#!/usr/bin/python3
"""Paho (python3-paho-mqtt) side of bench_mqtt_broker: one measurement per run.

  mqtt_bench_paho.py pub URL TOPIC COUNT SIZE QOS WINDOW
  mqtt_bench_paho.py sub URL TOPIC COUNT

The same measurements as mqtt_bench.js; URL is ws://HOST:PORT/PATH (WebSocket
transport) or mqtt://HOST:PORT (TCP). The last line is
"result COUNT SECONDS CPU_SECONDS" (CPU of the whole process, every thread).
"""
import sys
import threading
import time
from urllib.parse import urlparse

import paho.mqtt.client as mqtt


def fail(text):
    sys.stderr.write("mqtt_bench_paho.py: %s\n" % text)
    sys.stderr.flush()
    sys.exit(1)


def main():
    mode, url, topic, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    size = int(sys.argv[5]) if len(sys.argv) > 5 else 64
    qos = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    window = int(sys.argv[7]) if len(sys.argv) > 7 else 64

    u = urlparse(url)
    ws = u.scheme == "ws"
    client = mqtt.Client(client_id="", protocol=mqtt.MQTTv311, transport="websockets" if ws else "tcp")
    if ws:
        client.ws_set_options(path=u.path or "/mqtt")
    client.max_inflight_messages_set(max(window, 1))
    client.max_queued_messages_set(0)

    lock = threading.Condition()
    state = {"connected": False, "acked": 0, "end_mid": None, "end": False, "subscribed": False,
             "n": 0, "first": 0.0, "last": 0.0}

    def on_connect(_c, _u, _f, rc):
        with lock:
            if rc != 0:
                fail("CONNACK %d" % rc)
            state["connected"] = True
            lock.notify_all()

    def on_publish(_c, _u, mid):
        with lock:
            if mid == state["end_mid"]:
                state["end"] = True
            elif qos > 0:
                state["acked"] += 1
            lock.notify_all()

    def on_subscribe(_c, _u, _mid, _granted):
        with lock:
            state["subscribed"] = True
            lock.notify_all()

    def on_message(_c, _u, _msg):
        now = time.perf_counter()
        with lock:
            if state["n"] == 0:
                state["first"] = now
                state["cpu"] = time.process_time()
            state["n"] += 1
            state["last"] = now
            if state["n"] == count:
                lock.notify_all()

    client.on_connect = on_connect
    client.on_publish = on_publish
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.connect(u.hostname, u.port, keepalive=300)
    client.loop_start()

    def wait(pred, seconds=120):
        deadline = time.monotonic() + seconds
        with lock:
            while not pred():
                left = deadline - time.monotonic()
                if left <= 0:
                    fail("timed out")
                lock.wait(min(left, 0.2))

    wait(lambda: state["connected"])

    if mode == "pub":
        payload = b"x" * size
        cpu = time.process_time()
        start = time.perf_counter()
        if qos == 0:
            for _ in range(count):
                client.publish(topic, payload, qos=0)
            info = client.publish(topic + "/end", b"e", qos=1)
            with lock:
                state["end_mid"] = info.mid
                if info.is_published():
                    state["end"] = True
            wait(lambda: state["end"])
        else:
            sent = 0
            while sent < count:
                wait(lambda: sent - state["acked"] < window)
                client.publish(topic, payload, qos=qos)
                sent += 1
            wait(lambda: state["acked"] >= count)
        seconds = time.perf_counter() - start
        print("result %d %f %f" % (count, seconds, time.process_time() - cpu), flush=True)
    elif mode == "sub":
        client.subscribe(topic, qos=0)
        wait(lambda: state["subscribed"])
        print("ready", flush=True)
        wait(lambda: state["n"] > 0)
        # Until COUNT came or nothing came for 3 s.
        with lock:
            while state["n"] < count and time.perf_counter() - state["last"] < 3:
                lock.wait(0.2)
            n, first, last, cpu = state["n"], state["first"], state["last"], state["cpu"]
        print("result %d %f %f" % (n, last - first if n > 1 else 0, time.process_time() - cpu), flush=True)
    else:
        fail("unknown mode " + mode)
    client.disconnect()
    client.loop_stop()


if __name__ == "__main__":
    main()
