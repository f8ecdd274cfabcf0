#!/usr/bin/env python3
"""Writes the chunk records of a realm's cameras into InfluxDB for bench/usage.

The realm holds --cameras cameras spread round-robin over --pools storage pools, each camera
recording stream 0 to the cloud and stream 1 locally; together they write --points points,
one per 10-second chunk of each (camera, stream), ending at --end (the newest chunk starts 10 s
before it). A second realm (--other-cameras cameras, stream 0 only, as many chunks per camera)
shares the measurement and the pools, so that the realm condition has something to leave out.
Measurement "jobs"; tags objid, realmid, location, stream, poolid; integer fields size (1 to
3 MB), length (10) and codec. random is seeded from the realm id, so every run writes the same
data.

Points go out in time order through POST /write?precision=s, --batch lines per request, over one
keep-alive connection; the lines of the next batch are made while InfluxDB takes in the last
one. Writes the realm's own sums as JSON {"points": N, "total": bytes, "pools": {pool: bytes}}
to --sums and prints "realm_points other_points" on standard output.

  usage_data.py --port P --db tarn_db --realm R --other-realm O --end E --points 1000000 \\
      --cameras 50 --pools 3 --other-cameras 5 --sums sums.json
"""

import argparse
import http.client
import json
import random
import sys
import threading
import urllib.parse
import uuid

CHUNK = 10  # seconds per chunk
SERIES = (("0", "cloud", 27), ("1", "local", 173))  # stream, location, codec


def pool_ids(rng, n):
    return [f"pool-{rng.getrandbits(32):08x}" for _ in range(n)]


def camera_ids(rng, n):
    return [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(n)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--db", required=True)
    ap.add_argument("--realm", required=True)
    ap.add_argument("--other-realm", required=True)
    ap.add_argument("--end", type=int, required=True, help="Unix seconds, a multiple of 10")
    ap.add_argument("--points", type=int, default=1_000_000, help="points of the realm")
    ap.add_argument("--cameras", type=int, default=50)
    ap.add_argument("--pools", type=int, default=3)
    ap.add_argument("--other-cameras", type=int, default=5)
    ap.add_argument("--batch", type=int, default=50_000)
    ap.add_argument("--sums", required=True, help="JSON file for the realm's sums")
    args = ap.parse_args()
    if args.host != "127.0.0.1":
        ap.error("only 127.0.0.1 is written to")
    per_series = args.points // (args.cameras * len(SERIES))
    if per_series * args.cameras * len(SERIES) != args.points:
        ap.error(f"--points must be a multiple of {args.cameras * len(SERIES)}")

    rng = random.Random(args.realm)
    pools = pool_ids(rng, args.pools)
    # (series key, fields without size, pool index or None for the other realm)
    series = []
    for i, obj in enumerate(camera_ids(rng, args.cameras)):
        pool = i % args.pools
        for stream, location, codec in SERIES:
            # Tags in key order, the order InfluxDB keeps them in.
            key = (f"jobs,location={location},objid={obj},poolid={pools[pool]},"
                   f"realmid={args.realm},stream={stream}")
            series.append((key, f"codec={codec}i,length={CHUNK}i", pool))
    for i, obj in enumerate(camera_ids(rng, args.other_cameras)):
        stream, location, codec = SERIES[0]
        key = (f"jobs,location={location},objid={obj},poolid={pools[i % args.pools]},"
               f"realmid={args.other_realm},stream={stream}")
        series.append((key, f"codec={codec}i,length={CHUNK}i", None))

    conn = http.client.HTTPConnection(args.host, args.port, timeout=300)
    path = "/write?" + urllib.parse.urlencode({"db": args.db, "precision": "s"})
    failure = []

    def post(body):
        conn.request("POST", path, body=body,
                     headers={"Content-Type": "text/plain; charset=utf-8"})
        resp = conn.getresponse()
        text = resp.read()
        if resp.status != 204:
            failure.append(f"write failed: status {resp.status}: {text[:500]!r}")

    sums = [0] * args.pools
    realm_points = other_points = 0
    lines = []
    sender = None

    def flush():
        nonlocal sender
        body = "\n".join(lines).encode()
        lines.clear()
        if sender is not None:
            sender.join()
        if failure:
            sys.exit(failure[0])
        sender = threading.Thread(target=post, args=(body,))
        sender.start()

    first = args.end - per_series * CHUNK
    for ts in range(first, args.end, CHUNK):
        for key, fields, pool in series:
            size = rng.randint(1_000_000, 3_000_000)
            lines.append(f"{key} {fields},size={size}i {ts}")
            if pool is None:
                other_points += 1
            else:
                sums[pool] += size
                realm_points += 1
        if len(lines) >= args.batch:
            flush()
    if lines:
        flush()
    sender.join()
    conn.close()
    if failure:
        sys.exit(failure[0])

    with open(args.sums, "w", encoding="utf-8") as f:
        json.dump({"points": realm_points, "total": sum(sums),
                   "pools": dict(zip(pools, sums))}, f)
    print(realm_points, other_points)


if __name__ == "__main__":
    main()
