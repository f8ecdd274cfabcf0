#!/usr/bin/env python3
"""Writes the chunk records of one camera into InfluxDB for bench/coverage.

One point per 10-second chunk in the measurement "jobs", for every (stream, location) pair
given, over --days days that end at --end (the newest chunk starts 10 s before it). Tags:
objid, realmid, location, stream, poolid; integer fields: size, length (10) and codec. Sizes are
mostly 1 to 3 MB; about one chunk in 500 is empty (size 0) and one in 400 is partial (a negative
size), as the recorder marks them. No empty chunk falls within the last 10 minutes, so the
coverage report drops every empty chunk whatever second it is asked in. random is seeded from
the object id, so every run writes the same data.

Points go out in time order through POST /write?precision=s, --batch lines per request, over one
keep-alive connection. Prints "points zero_size negative_size" on standard output.

  coverage_data.py --port P --db tarn_db --objid O --realm R --pool P --end E --days 30 \\
      --series 0:cloud --series 1:local ...
"""

import argparse
import http.client
import random
import sys
import urllib.parse

CHUNK = 10  # seconds per chunk
RECENT = 600  # seconds at the end without empty chunks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--db", required=True)
    ap.add_argument("--objid", required=True)
    ap.add_argument("--realm", required=True)
    ap.add_argument("--pool", required=True)
    ap.add_argument("--end", type=int, required=True, help="Unix seconds, a multiple of 10")
    ap.add_argument("--days", type=int, default=30)
    ap.add_argument("--series", action="append", required=True, help="stream:location")
    ap.add_argument("--batch", type=int, default=50000)
    args = ap.parse_args()
    if args.host != "127.0.0.1":
        ap.error("only 127.0.0.1 is written to")

    rng = random.Random(args.objid)
    series = []
    for s in args.series:
        stream, _, location = s.partition(":")
        # Tags in key order, the order InfluxDB keeps them in.
        key = (f"jobs,location={location},objid={args.objid},poolid={args.pool},"
               f"realmid={args.realm},stream={stream}")
        codec = 27 if stream == "0" else 173  # the main stream in one codec, the others in another
        series.append((key, f"codec={codec}i,length={CHUNK}i"))

    first = args.end - args.days * 86400
    recent = args.end - RECENT
    conn = http.client.HTTPConnection(args.host, args.port, timeout=300)
    path = "/write?" + urllib.parse.urlencode({"db": args.db, "precision": "s"})
    lines, points, zero, negative = [], 0, 0, 0

    def flush():
        conn.request("POST", path, body="\n".join(lines).encode(),
                     headers={"Content-Type": "text/plain; charset=utf-8"})
        resp = conn.getresponse()
        body = resp.read()
        if resp.status != 204:
            sys.exit(f"write failed: status {resp.status}: {body[:500]!r}")
        lines.clear()

    for ts in range(first, args.end, CHUNK):
        for key, fields in series:
            r = rng.random()
            if r < 0.002 and ts < recent:
                size = 0
                zero += 1
            elif r < 0.0045:
                size = -rng.randint(100_000, 1_000_000)
                negative += 1
            else:
                size = rng.randint(1_000_000, 3_000_000)
            lines.append(f"{key} {fields},size={size}i {ts}")
            points += 1
        if len(lines) >= args.batch:
            flush()
    if lines:
        flush()
    conn.close()
    print(points, zero, negative)


if __name__ == "__main__":
    main()
