#!/usr/bin/env python3
"""Latency of GET /api/tarn/stream of tarn-api against the same statement run by psql.

Both run in rounds, one service request and one psql execution per round (the order alternating
from round to round), so that whatever else the machine does at that moment weighs on both
alike. The service is asked over one keep-alive connection and timed from the first byte sent
to the last byte of the body read; every answer must be 200 and, with --expect, carry the
poolStream and totalStream given there. psql runs as one session fed line by line: the setup
script first, then the EXECUTE line once per round, timed by its own \\timing. Its standard
output is a pseudo-terminal, so each "Time:" line arrives as soon as it is printed.

The first --warmup rounds are not counted. Prints "svc_median svc_min psql_median psql_min"
in milliseconds, then the median of the rounds' own service/psql ratios, on standard output.

  stream_latency.py --port P --realm R --session S --from F --to T --n 15 --warmup 2 \\
      --expect expected.json --psql-setup setup.sql --psql-execute "EXECUTE s(...);" -- psql ...
"""

import argparse
import http.client
import json
import os
import pty
import re
import statistics
import subprocess
import sys
import tempfile
import time
import tty
import urllib.parse

TIME_LINE = re.compile(rb"^Time: ([0-9.]+) ms")


class Psql:
    """One psql session whose standard output is read line by line through a pseudo-terminal."""

    def __init__(self, argv):
        master, slave = pty.openpty()
        tty.setraw(slave)  # no echo, no CR added to line ends
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=slave,
                                     stderr=self.stderr)
        os.close(slave)
        self.master = master
        self.pending = b""

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def _line(self):
        while b"\n" not in self.pending:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:  # EIO: psql has exited and closed the terminal
                chunk = b""
            if not chunk:
                self.fail("psql ended")
            self.pending += chunk
        line, _, self.pending = self.pending.partition(b"\n")
        return line

    def execute(self, line):
        """Sends one statement; returns the time psql reports for it, in milliseconds."""
        self.send(line + "\n")
        while True:
            m = TIME_LINE.match(self._line())
            if m:
                return float(m.group(1))

    def fail(self, what):
        self.proc.poll()
        self.stderr.seek(0)
        sys.exit(f"{what} (exit status {self.proc.returncode}): "
                 f"{self.stderr.read().decode(errors='replace')[-2000:]}")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
        os.close(self.master)


class Service:
    def __init__(self, port, path, session, expect):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        self.path = path
        self.headers = {"Cookie": "PHPSESSID=" + session}
        self.expect = expect
        self.count = 0

    def request(self):
        """One report over the kept connection; returns its round trip in milliseconds."""
        self.count += 1
        t0 = time.perf_counter()
        self.conn.request("GET", self.path, headers=self.headers)
        resp = self.conn.getresponse()
        body = resp.read()
        elapsed = (time.perf_counter() - t0) * 1000
        if resp.status != 200:
            sys.exit(f"request {self.count}: status {resp.status}: {body[:300]!r}")
        if self.expect is not None:
            got = json.loads(body)
            if (got.get("totalStream") != self.expect["totalStream"]
                    or got.get("poolStream") != self.expect["poolStream"]):
                sys.exit(f"request {self.count}: answer differs from the direct statement:\n"
                         f"  service: {body[:500]!r}\n  psql:    {json.dumps(self.expect)}")
        if resp.will_close:
            sys.exit(f"request {self.count}: the service closed the keep-alive connection")
        return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--realm", required=True)
    ap.add_argument("--session", required=True)
    ap.add_argument("--from", dest="start", required=True)
    ap.add_argument("--to", dest="end", required=True)
    ap.add_argument("--n", type=int, default=15)
    ap.add_argument("--warmup", type=int, default=2)
    ap.add_argument("--expect", help="JSON file with the expected poolStream and totalStream")
    ap.add_argument("--psql-setup", required=True, help="file sent to psql first")
    ap.add_argument("--psql-execute", required=True, help="the line timed in each round")
    ap.add_argument("psql", nargs=argparse.REMAINDER, help="-- psql command line")
    args = ap.parse_args()
    argv = args.psql[1:] if args.psql[:1] == ["--"] else args.psql
    if not argv:
        ap.error("the psql command line is missing")

    expect = None
    if args.expect:
        with open(args.expect, encoding="utf-8") as f:
            expect = json.load(f)
    query = urllib.parse.urlencode({"realmId": args.realm, "from": args.start, "to": args.end})
    service = Service(args.port, "/api/tarn/stream?" + query, args.session, expect)

    psql = Psql(argv)
    with open(args.psql_setup, encoding="utf-8") as f:
        psql.send(f.read())

    svc_times, psql_times = [], []
    for i in range(args.warmup + args.n):
        if i % 2 == 0:
            s = service.request()
            p = psql.execute(args.psql_execute)
        else:
            p = psql.execute(args.psql_execute)
            s = service.request()
        if i >= args.warmup:
            svc_times.append(s)
            psql_times.append(p)
    psql.close()

    paired = statistics.median(s / p for s, p in zip(svc_times, psql_times))
    print(f"{statistics.median(svc_times):.3f} {min(svc_times):.3f} "
          f"{statistics.median(psql_times):.3f} {min(psql_times):.3f} {paired:.3f}")


if __name__ == "__main__":
    main()
