#!/usr/bin/env python3
"""Sends many GET requests to tarn-api at once and reads their answers.

Opens --count connections first, then writes one request on each as close together as it can
(every request is ready before the first goes out), then reads every answer. Writes the first
200 body to --body and prints one line: "answers=N ok=N same=N statuses=S:N,... slowest_ms=X",
where ok counts the 200 answers and same those whose body equals the first 200 body.

Only 127.0.0.1 is used.

  realm_misses_client.py --port P --target '/api/tarn/usage?realmId=R' --header 'X-session: v' \\
      --count 64 --body body.json
"""

import argparse
import collections
import socket
import sys
import time


def read_answer(sock):
    """One HTTP/1.1 answer with a Content-Length: (status, body)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a whole head")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        rest += chunk
    return status, rest[:length]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--header", action="append", default=[])
    ap.add_argument("--count", type=int, default=64)
    ap.add_argument("--body", required=True)
    ap.add_argument("--timeout", type=float, default=30)
    args = ap.parse_args()

    request = (f"GET {args.target} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n"
               + "".join(h + "\r\n" for h in args.header) + "Connection: close\r\n\r\n").encode()
    socks = [socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
             for _ in range(args.count)]
    start = time.monotonic()
    for s in socks:
        s.sendall(request)
    statuses = collections.Counter()
    first = None
    same = ok = 0
    slowest = 0.0
    for s in socks:
        try:
            status, body = read_answer(s)
        except (OSError, ConnectionError):
            status, body = 0, b""
        finally:
            s.close()
        slowest = max(slowest, time.monotonic() - start)
        statuses[status] += 1
        if status == 200:
            ok += 1
            if first is None:
                first = body
                with open(args.body, "wb") as f:
                    f.write(body)
            same += body == first
    print(f"answers={sum(statuses.values())} ok={ok} same={same} statuses="
          + ",".join(f"{k}:{v}" for k, v in sorted(statuses.items()))
          + f" slowest_ms={slowest * 1000:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
