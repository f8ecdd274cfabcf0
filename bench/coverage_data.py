#!/usr/bin/env python3
"""Writes the chunk records of one camera into InfluxDB for bench/coverage and bench/timeline.

One point per --chunk-second chunk (10 unless given) in the measurement "jobs", for every
(stream, location) pair given, over --days days that end at --end (the newest chunk starts one
chunk before it). Tags: objid, realmid, location, stream, poolid; integer fields: size, length
(the chunk's seconds) and codec. Sizes are mostly 1 to 3 MB; about one chunk in 500 is empty
(size 0) and one in 400 is partial (a negative size), as the recorder marks them. No empty chunk
falls within the last 10 minutes, so the coverage report drops every empty chunk whatever second
it is asked in. random is seeded from the object id, so every run writes the same data.

--gaps N leaves N stretches without chunks, on every stream alike (the camera was off): each
starts on a chunk boundary at a random time and lasts 30 s to 4 hours (log-uniform, so most are
short); stretches that overlap make one. The chunk before each stretch is shorter (1 s to one
chunk less a second), as a recorder that stops mid-chunk writes it. The stretches are drawn from
a random of their own, so without --gaps the data is the same as it always was.

Points go out in time order through POST /write?precision=s, --batch lines per request, over one
keep-alive connection. Prints "points zero_size negative_size" on standard output, followed by
the number of stretches without chunks when --gaps is given.

  coverage_data.py --port P --db tarn_db --objid O --realm R --pool P --end E --days 30 \\
      --series 0:cloud --series 1:local ... [--chunk 60] [--gaps 300]
"""

import argparse
import bisect
import http.client
import math
import random
import sys
import urllib.parse

RECENT = 600  # seconds at the end without empty chunks
GAP_MIN, GAP_MAX = 30, 4 * 3600  # seconds of a stretch without chunks


def stretches(rng, first, end, chunk, count):
    """count stretches without chunks in [first, end) as merged, sorted [start, stop) pairs, each
    start on a chunk boundary."""
    drawn = []
    for _ in range(count):
        start = first + rng.randrange((end - first) // chunk) * chunk
        length = int(math.exp(rng.uniform(math.log(GAP_MIN), math.log(GAP_MAX))))
        drawn.append([start, min(start + length, end)])
    drawn.sort()
    merged = []
    for start, stop in drawn:
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], stop)
        else:
            merged.append([start, stop])
    return merged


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
    ap.add_argument("--chunk", type=int, default=10, help="seconds per chunk")
    ap.add_argument("--gaps", type=int, help="stretches without chunks")
    args = ap.parse_args()
    if args.host != "127.0.0.1":
        ap.error("only 127.0.0.1 is written to")
    if args.chunk < 2 or args.end % args.chunk:
        ap.error("--chunk must be at least 2 and divide --end")

    rng = random.Random(args.objid)
    series = []
    for s in args.series:
        stream, _, location = s.partition(":")
        # Tags in key order, the order InfluxDB keeps them in.
        key = (f"jobs,location={location},objid={args.objid},poolid={args.pool},"
               f"realmid={args.realm},stream={stream}")
        codec = 27 if stream == "0" else 173  # the main stream in one codec, the others in another
        series.append((key, f"codec={codec}i"))

    chunk = args.chunk
    first = args.end - args.days * 86400
    recent = args.end - RECENT
    gaps = stretches(random.Random(args.objid + "/gaps"), first, args.end, chunk, args.gaps or 0)
    gap_starts = [start for start, _ in gaps]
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

    ts = first
    while ts < args.end:
        # The stretch that holds ts or comes next after it.
        i = bisect.bisect_right(gap_starts, ts) - 1
        if i >= 0 and ts < gaps[i][1]:
            ts += -(-(gaps[i][1] - ts) // chunk) * chunk  # the first chunk boundary after it
            continue
        length = chunk
        if i + 1 < len(gaps) and ts + chunk >= gaps[i + 1][0]:
            length = rng.randint(1, chunk - 1)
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
            lines.append(f"{key} {fields},length={length}i,size={size}i {ts}")
            points += 1
        if len(lines) >= args.batch:
            flush()
        ts += chunk
    if lines:
        flush()
    conn.close()
    print(points, zero, negative, *([len(gaps)] if args.gaps is not None else []))


if __name__ == "__main__":
    main()
