#!/usr/bin/env python3
"""Slow clients against a server on loopback, while a normal client probes it.

  slowclients.py --port P --mode heads|bodies [--connections 10000] [--rate 500]
                 [--interval 10] [--duration 40] [--source 127.0.0.2]
                 [--path /] [--body-path /cgi-bin/slow.sh]

"heads" keeps each connection's request head unfinished, one more header
line every --interval seconds (slowloris); "bodies" sends a whole head
announcing an 8 KiB body, then a few body bytes every --interval seconds.
Connections come from --source at --rate a second up to --connections, and
one the server closes is opened again at the same rate, so the number stays
up for the whole run. A normal client (from 127.0.0.1) asks for --path once
a second on a new connection, with 5 s to be answered. Prints, every 5 s,
the open slow connections and the probes so far, and at the end
"probes answered / sent: A / S". Everything is bounded by --duration.
"""
import argparse
import selectors
import socket
import threading
import time


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", choices=["heads", "bodies"], default="heads")
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--rate", type=int, default=500)
    p.add_argument("--interval", type=float, default=10.0)
    p.add_argument("--duration", type=float, default=40.0)
    p.add_argument("--source", default="127.0.0.2")
    p.add_argument("--path", default="/")
    p.add_argument("--body-path", default="/cgi-bin/slow.sh")
    return p.parse_args()


class prober(threading.Thread):
    """One request a second on a fresh connection; counts the answered."""

    def __init__(self, port, path, stop_at):
        super().__init__(daemon=True)
        self.port, self.path, self.stop_at = port, path, stop_at
        self.sent = self.answered = 0

    def probe(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
                s.settimeout(5)
                s.sendall(f"GET {self.path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                return s.recv(64).startswith(b"HTTP/1.1 200")
        except OSError:
            return False

    def run(self):
        while time.monotonic() < self.stop_at:
            began = time.monotonic()
            self.sent += 1
            self.answered += 1 if self.probe() else 0
            time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))


def first_bytes(args):
    if args.mode == "heads":
        return b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n"
    return (f"POST {args.body_path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
            "Content-Length: 8192\r\n\r\n").encode()


def more_bytes(args, n):
    return f"X-{n}: {n}\r\n".encode() if args.mode == "heads" else b"slowbody"


def main():
    args = parse()
    start = time.monotonic()
    stop_at = start + args.duration
    probe = prober(args.port, args.path, stop_at)
    probe.start()
    selector = selectors.DefaultSelector()
    opened = closed = 0
    next_line = {}  # socket -> when its next bytes are due
    report_at = start + 5
    while time.monotonic() < stop_at:
        now = time.monotonic()
        allowed = int((now - start) * args.rate) - opened
        while allowed > 0 and len(next_line) < args.connections:
            allowed -= 1
            opened += 1
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.bind((args.source, 0))
                s.connect_ex(("127.0.0.1", args.port))
            except OSError:
                s.close()
                continue
            selector.register(s, selectors.EVENT_WRITE, "connecting")
            next_line[s] = now + args.interval
        for key, _ in selector.select(timeout=0.05):
            s = key.fileobj
            if key.data == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    try:
                        s.send(first_bytes(args))
                        selector.modify(s, selectors.EVENT_READ, "open")
                        continue
                    except OSError:
                        pass
            else:
                try:
                    if s.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
            closed += 1
            selector.unregister(s)
            next_line.pop(s, None)
            s.close()
        for s, due in list(next_line.items()):
            if due <= now:
                next_line[s] = now + args.interval
                try:
                    s.send(more_bytes(args, opened))
                except OSError:
                    pass
        if now >= report_at:
            report_at += 5
            print(f"{now - start:5.0f} s: {len(next_line)} slow connections open, {closed} closed by the server, "
                  f"probes answered {probe.answered} / {probe.sent}", flush=True)
    probe.join(6)
    print(f"probes answered / sent: {probe.answered} / {probe.sent}")


if __name__ == "__main__":
    main()
