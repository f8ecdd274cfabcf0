#!/usr/bin/env python3
"""Checks the two coverage reports of tarn-api against the raw InfluxDB answer they were built
from, for bench/coverage.

From the raw answer (every row of the camera in the range) it derives, per stream and location,
the number of chunks, of empty chunks (size 0) and of partial chunks (negative size), and sums
of start times and sizes. The extended report must list exactly those chunks (same counts and
sums per stream and location, each list in ascending time). The coverage report must list, per
stream, every chunk of positive size as complete and every chunk of negative size as partial;
empty chunks are dropped, which holds as long as none of them is younger than a minute (the data
generator writes none in the last 10 minutes). ttl_hours must map the object to --ttl. A report
whose answer is not given is not checked.

Each --narrowed answer is an InfluxDB answer to a narrower request for the same rows (fewer
columns, any time format, in JSON or MessagePack, possibly chunked: several documents one after
the other); it must hold as many rows as the raw answer and, when it has a "size" column, the
same sum of sizes.

Prints "rows empty partial" of the raw answer; exits with a message on the first difference.

  coverage_check.py --obj O --ttl 720 --raw raw.json --coverage cov.json --coveragex covx.json \\
      --narrowed narrowed.json ...
"""

import argparse
import calendar
import collections
import json
import sys
import time


def unix(rfc3339):
    # InfluxDB writes whole-second times of precision=s points as 2006-01-02T15:04:05Z.
    return calendar.timegm(time.strptime(rfc3339, "%Y-%m-%dT%H:%M:%SZ"))


def fail(what):
    sys.exit("coverage_check: " + what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--obj", required=True)
    ap.add_argument("--ttl", type=int, required=True)
    ap.add_argument("--raw", required=True)
    ap.add_argument("--coverage")
    ap.add_argument("--coveragex")
    ap.add_argument("--narrowed", action="append", default=[])
    args = ap.parse_args()

    # (stream, location) -> [chunks, empty, partial, sum of ts, sum of sizes]
    raw = collections.defaultdict(lambda: [0, 0, 0, 0, 0])
    # stream -> [complete, partial, sum of complete ts, sum of partial ts]
    want_cov = collections.defaultdict(lambda: [0, 0, 0, 0])
    with open(args.raw, encoding="utf-8") as f:
        answer = json.load(f)
    if answer.get("error"):
        fail(f"raw answer holds an error: {answer['error']}")
    for result in answer.get("results", []):
        if result.get("error"):
            fail(f"raw answer holds an error: {result['error']}")
        for series in result.get("series", []):
            col = {name: i for i, name in enumerate(series["columns"])}
            for row in series["values"]:
                if row[col["objid"]] != args.obj:
                    fail(f"raw row of another object: {row}")
                ts, size = unix(row[col["time"]]), row[col["size"]]
                stream = str(int(row[col["stream"]]))
                acc = raw[(stream, row[col["location"]])]
                acc[0] += 1
                acc[1] += size == 0
                acc[2] += size < 0
                acc[3] += ts
                acc[4] += size
                cov = want_cov[stream]
                if size > 0:
                    cov[0] += 1
                    cov[2] += ts
                elif size < 0:
                    cov[1] += 1
                    cov[3] += ts
    del answer
    if not raw:
        fail("the raw answer holds no rows")

    if args.coveragex:
        check_coveragex(args, raw)
    if args.coverage:
        check_coverage(args, want_cov)
    rows, sizes = sum(v[0] for v in raw.values()), sum(v[4] for v in raw.values())
    for path in args.narrowed:
        check_narrowed(path, rows, sizes)
    print(sum(v[0] for v in raw.values()), sum(v[1] for v in raw.values()),
          sum(v[2] for v in raw.values()))


def check_coveragex(args, raw):
    with open(args.coveragex, encoding="utf-8") as f:
        covx = json.load(f)
    if covx.get("code") != 200 or covx.get("objid") != args.obj:
        fail(f"coveragex: code {covx.get('code')}, objid {covx.get('objid')!r}")
    got = {}
    for stream, locations in covx["coverage"].items():
        for location, chunks in locations.items():
            if not chunks:
                continue
            stamps = [c["ts"] for c in chunks]
            if any(a > b for a, b in zip(stamps, stamps[1:])):
                fail(f"coveragex: stream {stream} {location} is not in time order")
            sizes = [c["size"] for c in chunks]
            got[(stream, location)] = [len(chunks), sizes.count(0), sum(s < 0 for s in sizes),
                                       sum(stamps), sum(sizes)]
    del covx
    if got != dict(raw):
        fail(f"coveragex differs from the raw rows:\n  service: {got}\n  raw:     {dict(raw)}")


def check_coverage(args, want_cov):
    with open(args.coverage, encoding="utf-8") as f:
        cov = json.load(f)
    if cov.get("code") != 200:
        fail(f"coverage: code {cov.get('code')}")
    if cov.get("ttl_hours") != {args.obj: args.ttl}:
        fail(f"coverage: ttl_hours {cov.get('ttl_hours')}, not {{{args.obj!r}: {args.ttl}}}")
    got = collections.defaultdict(lambda: [0, 0, 0, 0])
    for i, member in ((0, "coverage"), (1, "partial_coverage")):
        for stream, stamps in cov[member].get(args.obj, {}).items():
            got[stream][i] += len(stamps)
            got[stream][i + 2] += sum(stamps)
    got = {k: v for k, v in got.items() if v[0] or v[1]}
    if got != dict(want_cov):
        fail(f"coverage differs from the raw rows:\n  service: {got}\n  raw:     {dict(want_cov)}")


def documents(path):
    """The documents of an answer, JSON or MessagePack (told by its first byte), in order."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:1] not in (b"{", b" ", b"\n"):
        import msgpack  # python3-msgpack; only MessagePack answers need it

        unpacker = msgpack.Unpacker(raw=False, strict_map_key=False, max_buffer_size=len(data))
        unpacker.feed(data)
        yield from unpacker
        return
    text = data.decode("utf-8")
    del data
    decoder = json.JSONDecoder()
    pos = 0
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos == len(text):
            return
        answer, pos = decoder.raw_decode(text, pos)
        yield answer


def check_narrowed(path, want_rows, want_sizes):
    rows, sizes, sized, docs = 0, 0, True, 0
    for answer in documents(path):
        docs += 1
        if answer.get("error"):
            fail(f"{path}: answer holds an error: {answer['error']}")
        for result in answer.get("results", []):
            if result.get("error"):
                fail(f"{path}: answer holds an error: {result['error']}")
            for series in result.get("series", []):
                size = {name: i for i, name in enumerate(series["columns"])}.get("size")
                values = series.get("values", [])
                rows += len(values)
                if size is None:
                    sized = False
                else:
                    sizes += sum(row[size] for row in values)
    if rows != want_rows or (sized and sizes != want_sizes):
        fail(f"{path}: {rows} rows (sizes {sizes if sized else 'not asked'}) in {docs} documents,"
             f" the raw answer {want_rows} rows (sizes {want_sizes})")


if __name__ == "__main__":
    main()
