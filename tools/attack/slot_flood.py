#!/usr/bin/env python3
"""Floods a Pellix server on loopback with clients that do not read, then
closes them with a reset, and watches how many client slots stay in use.

Each round opens --clients connections (receive buffer 4096 bytes), sends
206-byte queries on all of them for --seconds without reading a byte, then
closes every one with a reset (SO_LINGER 0). After --rounds rounds it asks
`pellix status --json` once a second for --watch seconds and prints the number
of connected clients; the last figure is the result.

Loopback only (127.0.0.0/8 or ::1); bounded in time:
rounds * (seconds + 1) + watch seconds.
"""
import argparse
import ipaddress
import json
import select
import socket
import subprocess
import sys
import time


def query(payload_len=200):
    # set 1, op 7 (query), spare 0, ECR 1, result 0, then payload: 206 bytes in all.
    body = bytes([1, 7, 0, 1, 0]) + b"q" * payload_len
    return bytes([len(body)]) + body


def connected_clients(pellix, data_dir):
    out = subprocess.run([pellix, "--data-dir", data_dir, "status", "--json"],
                         capture_output=True, text=True, timeout=10)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout).get("clients")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1", help="server address (loopback only; default 127.0.0.1)")
    ap.add_argument("--port", type=int, required=True, help="server TCP port")
    ap.add_argument("--clients", type=int, default=50, help="connections per round (default 50)")
    ap.add_argument("--rounds", type=int, default=10, help="rounds (default 10)")
    ap.add_argument("--seconds", type=float, default=8.0, help="sending time per round (default 8)")
    ap.add_argument("--watch", type=float, default=20.0, help="seconds to watch the slots afterwards (default 20)")
    ap.add_argument("--pellix", required=True, help="path of the pellix program (for `status`)")
    ap.add_argument("--data-dir", required=True, help="the server's data directory")
    a = ap.parse_args()
    if not ipaddress.ip_address(a.host).is_loopback:
        sys.exit("slot_flood: %s is not a loopback address; this tool only runs on loopback" % a.host)
    if not (1 <= a.clients <= 500 and 1 <= a.rounds <= 50 and 0 < a.seconds <= 60 and 0 <= a.watch <= 600):
        sys.exit("slot_flood: --clients 1..500, --rounds 1..50, --seconds up to 60, --watch up to 600")

    msg = query()
    family = socket.AF_INET6 if ":" in a.host else socket.AF_INET
    for r in range(a.rounds):
        socks = []
        for _ in range(a.clients):
            s = socket.socket(family, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(2)
            try:
                s.connect((a.host, a.port))
            except OSError:
                s.close()
                continue
            s.setblocking(False)
            socks.append(s)
        sent = 0
        pending = {s: b"" for s in socks}  # the unsent end of a query: the stream stays framed
        end = time.monotonic() + a.seconds
        while time.monotonic() < end:
            _, writable, _ = select.select([], socks, [], 0.05)
            for s in writable:
                if not pending[s]:
                    pending[s] = msg * 8
                    sent += 8
                try:
                    n = s.send(pending[s])
                    pending[s] = pending[s][n:]
                except OSError:
                    pass
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        print("round %d: %d connected, %d queries written, closed with a reset" % (r + 1, len(socks), sent), flush=True)

    start = time.monotonic()
    last = None
    while True:
        t = time.monotonic() - start
        last = connected_clients(a.pellix, a.data_dir)
        print("%5.1f s after the last close: %s clients connected" % (t, last), flush=True)
        if t >= a.watch:
            break
        time.sleep(min(1.0, max(0.0, a.watch - t)))
    print("RESULT slots held %.0f s after the last close: %s" % (a.watch, last))


if __name__ == "__main__":
    main()
