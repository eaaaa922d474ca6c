#!/usr/bin/env python3
"""Guesses a set password of a Pellix server on loopback from many
connections at once, reconnecting after every few guesses, and counts the
answers.

--workers threads each connect (from --source), send take requests of set
--set on ECR --ecr with wrong passwords one after the other (each waits for
its answer), and close and connect again after --per-connection guesses,
until --seconds have passed. Prints how many answers "wrong set password"
(result 8) arrived within that time, and how many other answers.

Loopback only (127.0.0.0/8 or ::1); bounded by --seconds (at most 120).
"""
import argparse
import ipaddress
import socket
import sys
import threading
import time


def take(set_no, ecr, password):
    body = bytes([set_no, 1, 0, ecr, 0]) + password.encode("ascii") + b";"
    return bytes([len(body)]) + body


def read_exact(s, n, deadline):
    data = b""
    while len(data) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        s.settimeout(left)
        try:
            chunk = s.recv(n - len(data))
        except (socket.timeout, OSError):
            return None
        if not chunk:
            return None
        data += chunk
    return data


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1", help="server address (loopback only; default 127.0.0.1)")
    ap.add_argument("--port", type=int, required=True, help="server TCP port")
    ap.add_argument("--source", default="", help="local address to connect from (loopback, e.g. 127.0.0.2)")
    ap.add_argument("--workers", type=int, default=50, help="parallel connections (default 50)")
    ap.add_argument("--per-connection", type=int, default=5, help="guesses before reconnecting (default 5)")
    ap.add_argument("--seconds", type=float, default=10.0, help="duration (default 10)")
    ap.add_argument("--set", type=int, default=1, help="working set to take (default 1)")
    ap.add_argument("--ecr", type=int, default=1, help="ECR number (default 1)")
    a = ap.parse_args()
    for addr in filter(None, [a.host, a.source]):
        if not ipaddress.ip_address(addr).is_loopback:
            sys.exit("password_guess: %s is not a loopback address; this tool only runs on loopback" % addr)
    if not (1 <= a.workers <= 500 and 1 <= a.per_connection and 0 < a.seconds <= 120):
        sys.exit("password_guess: --workers 1..500, --per-connection >= 1, --seconds up to 120")

    family = socket.AF_INET6 if ":" in a.host else socket.AF_INET
    deadline = time.monotonic() + a.seconds
    lock = threading.Lock()
    totals = {"wrong": 0, "other": 0, "connections": 0}

    def worker(w):
        n = 0
        while time.monotonic() < deadline:
            s = socket.socket(family, socket.SOCK_STREAM)
            try:
                if a.source:
                    s.bind((a.source, 0))
                s.settimeout(max(0.01, deadline - time.monotonic()))
                s.connect((a.host, a.port))
            except OSError:
                s.close()
                time.sleep(0.01)
                continue
            with lock:
                totals["connections"] += 1
            for _ in range(a.per_connection):
                n += 1
                try:
                    s.sendall(take(a.set, a.ecr, "w%dg%d" % (w, n)))
                except OSError:
                    break
                head = read_exact(s, 1, deadline)
                rest = read_exact(s, head[0], deadline) if head else None
                if rest is None:
                    break
                with lock:
                    totals["wrong" if rest[4] == 8 else "other"] += 1
            s.close()

    threads = [threading.Thread(target=worker, args=(w,), daemon=True) for w in range(a.workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(a.seconds + 5)
    print("connections %d, other answers %d" % (totals["connections"], totals["other"]))
    print("RESULT wrong passwords answered in %.0f s: %d" % (a.seconds, totals["wrong"]))


if __name__ == "__main__":
    main()
