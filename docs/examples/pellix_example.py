#!/usr/bin/env python3
"""A small Pellix client: takes set 1 (relays and questions) and set 5
(inline commands) of one ECR, gives the ECR the inline command I01; and
prints every answer and relay that comes in, with a relay's fields by name.

    python3 pellix_example.py [--host H] [--port P] [--ecr N] [--seconds S]

Ctrl-C ends it earlier. The protocol is described in protocol.md.
"""
import argparse
import socket
import time

RESULTS = {0: "done", 2: "set busy", 3: "request pending", 4: "set not held",
           6: "no reply awaited", 8: "wrong set password", 10: "line time-out",
           13: "ECR error reply", 14: "operation not supported", 17: "line NAK",
           19: "bad set number", 20: "bad ECR number", 21: "line DIFF",
           22: "not confirmed", 23: "bad request data", 24: "too long for one block",
           101: "stored, waiting", 102: "handed to the ECR", 255: "other line error"}


def message(set_no, op, ecr, payload=b""):
    body = bytes([set_no, op, 0, ecr, 0]) + payload   # set, op, spare, ECR, result
    return bytes([len(body)]) + body                  # length byte first


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the server closed the connection")
        data += chunk
    return data


def read_message(sock):
    length = read_exactly(sock, 1)[0]
    body = read_exactly(sock, length)
    set_no, op, spare, ecr, result = body[:5]
    return set_no, op, ecr, result, body[5:].decode("latin-1")


def show(set_no, op, ecr, result, payload):
    if op >= 0x80 and op != 0xA0:                     # a relay of an ECR's message
        fields = payload.split(";")[:-1]              # each field ends with ";"
        serial, seq, data, line, doc = fields[0], fields[1], fields[2:-2], fields[-2], fields[-1]
        print(f"relay set {set_no} op 0x{op:02X} ecr {ecr}: serial {serial} seq {seq} "
              f"data {data} line {line} doc {doc}", flush=True)
    else:
        meaning = RESULTS.get(result, "?")
        print(f"answer set {set_no} op {op} ecr {ecr} result {result} ({meaning}) "
              f"payload {payload!r}", flush=True)


def main():
    args = argparse.ArgumentParser()
    args.add_argument("--host", default="127.0.0.1")
    args.add_argument("--port", type=int, default=4999)
    args.add_argument("--ecr", type=int, default=1)
    args.add_argument("--seconds", type=float, default=30)
    a = args.parse_args()
    with socket.create_connection((a.host, a.port)) as sock:
        for set_no in (1, 5):                         # take: op 1, payload = set password
            sock.sendall(message(set_no, 1, a.ecr))
            show(*read_message(sock))
        sock.sendall(message(5, 9, a.ecr, b"01;"))    # store inline command 9: the ECR gets I01;
        end = time.monotonic() + a.seconds
        while (left := end - time.monotonic()) > 0:
            sock.settimeout(left)
            try:
                show(*read_message(sock))
            except socket.timeout:
                break


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
