#!/usr/bin/env python3
"""Holds connections open against an HTTP server, for bench/health.sh.

    hold_connections.py HOST PORT IDLE SLOW SECONDS

Opens IDLE connections that never send a byte and SLOW connections that send a request's
header one byte every 5 s (and never finish it). A slow connection that the server closes
is counted and opened again, so SLOW of them press on the server all the time. Prints
"ready IDLE_HELD IDLE_REFUSED SLOW_HELD" once everything is open, then, when ended with
SIGTERM or after SECONDS, "done IDLE_STILL_OPEN SLOW_CUT SLOW_REOPEN_FAILED".
"""
import resource
import selectors
import signal
import socket
import sys
import time

BYTE_EVERY = 5.0
HEADER = b"GET /health HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"a" * 4000


def main():
    host, port = sys.argv[1].strip("[]"), int(sys.argv[2])
    idle_count, slow_count, hold = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def connect():
        s = socket.create_connection((host, port), timeout=2)
        s.setblocking(False)
        return s

    idle, refused = [], 0
    for _ in range(idle_count):
        try:
            idle.append(connect())
        except OSError:
            refused += 1

    sel = selectors.DefaultSelector()
    slow = {}  # socket -> bytes of the header sent so far
    cut = failed = 0

    def open_slow():
        nonlocal failed
        try:
            s = connect()
            s.send(HEADER[:1])
        except OSError:
            failed += 1
            return
        slow[s] = 1
        sel.register(s, selectors.EVENT_READ)

    def drop(s):
        nonlocal cut
        cut += 1
        sel.unregister(s)
        del slow[s]
        s.close()

    for _ in range(slow_count):
        open_slow()
    print("ready", len(idle), refused, len(slow), flush=True)

    stop = False

    def on_term(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_term)
    deadline = time.monotonic() + hold
    next_byte = time.monotonic() + BYTE_EVERY
    while not stop and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                drop(s)  # the server closed it (or answered): open another
            # An answer (a time-out status) is read and the connection dropped by the
            # server right after; the empty read follows.
        # Opened again at a bounded rate, so that a server refusing at once does not
        # turn the holder into a connection storm.
        for _ in range(min(slow_count - len(slow), 200)):
            before = len(slow)
            open_slow()
            if len(slow) == before:
                break
        if time.monotonic() >= next_byte:
            next_byte += BYTE_EVERY
            for s, sent in list(slow.items()):
                try:
                    s.send(HEADER[sent : sent + 1])
                    slow[s] = min(sent + 1, len(HEADER) - 1)
                except OSError:
                    drop(s)

    still_open = 0
    for s in idle:
        try:
            still_open += s.recv(1) != b""
        except BlockingIOError:
            still_open += 1
        except OSError:
            pass
    print("done", still_open, cut, failed, flush=True)


if __name__ == "__main__":
    main()
