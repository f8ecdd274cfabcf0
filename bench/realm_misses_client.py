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
import pathlib
import socket
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))

import raw_http  # noqa: E402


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
            status, _, body, _ = raw_http.recv_response(s, timeout=args.timeout)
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
