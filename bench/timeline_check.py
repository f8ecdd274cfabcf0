#!/usr/bin/env python3
"""Checks answers of /api/tarn/spans and /api/tarn/summary against the InfluxDB rows they were
built from, for bench/timeline.

--rows is an InfluxDB answer to a chunk statement of the range (SELECT *::field, "location",
"stream" [, "objid"] ... with epoch=ns, possibly chunked: one JSON document after the other).
From its rows this derives what the routes must answer for the whole range, every stream and
every location, and compares it with the service's answer byte for byte after both are written
in one form (so member order counts, spacing does not):
  --spans FILE --gap G        the spans answer for --obj;
  --summary FILE --interval 1d|1h --tz ZONE
                              the summary answer; rows without an objid column are --obj's.
Counted chunks: a stream tag read as a decimal integer (anything else 0) that is not negative;
a positive size (complete) or a negative one (partial), or size 0 / missing while --now is at
most 60 s after the chunk's start. --now defaults to the current time.

Prints "rows counted items" (items: spans or buckets) on standard output; exits with a message
that names the first difference.

  timeline_check.py --rows rows.json --obj O --spans spans.json --gap 0
  timeline_check.py --rows rows.json --summary sum.json --interval 1d --tz Europe/Berlin
"""

import argparse
import collections
import datetime
import json
import re
import sys
import time
import zoneinfo

INT64_MAX = 2**63 - 1
STREAM = re.compile(r"[+-]?[0-9]+")
PREFILLED_STREAMS = ("0", "1", "2", "10")
PREFILLED_LOCATIONS = ("cloud", "local")


def fail(what):
    sys.exit("timeline_check: " + what)


def stream_number(tag):
    if tag is None or not STREAM.fullmatch(tag):
        return 0
    return max(-INT64_MAX - 1, min(INT64_MAX, int(tag)))


def read_rows(path):
    """Yields each row of the answer with its columns' positions by name."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            doc = json.loads(line)
            if doc.get("error"):
                fail(f"statement answer holds an error: {doc['error']}")
            for result in doc.get("results", []):
                if result.get("error"):
                    fail(f"statement answer holds an error: {result['error']}")
                for series in result.get("series", []):
                    col = {name: i for i, name in enumerate(series["columns"])}
                    for row in series["values"]:
                        yield row, col


def counted(path, obj, now):
    """How many rows the answer holds, and (objid, stream key, location, start, size, length) of
    each counted chunk; rows without an objid column are obj's."""
    rows, out = 0, []
    for row, col in read_rows(path):
        get = lambda name: row[col[name]] if name in col else None
        rows += 1
        stream = stream_number(get("stream"))
        if stream < 0:
            continue
        start = get("time") // 1_000_000_000  # floor, also before 1970
        size = get("size") or 0
        if size == 0 and now - start > 60:
            continue
        objid = get("objid") if "objid" in col else obj
        if objid is None:
            continue  # a point without an objid tag counts for no object
        out.append((objid, str(stream), get("location") or "", start, size,
                    get("length") or 0))
    return rows, out


def expect_spans(chunks, obj, gap):
    by_key = collections.defaultdict(list)
    for objid, stream, location, start, size, length in chunks:
        if objid != obj:
            fail(f"row of another object: {objid}")
        by_key[(stream, location)].append((start, size, length))
    spans = {s: {loc: [] for loc in PREFILLED_LOCATIONS} for s in PREFILLED_STREAMS}
    items = 0
    for (stream, location), rows in by_key.items():
        rows.sort(key=lambda r: r[0])
        out = spans.setdefault(stream, {}).setdefault(location, [])
        for start, size, length in rows:
            end = start + length if length > 0 else start
            if out and start <= out[-1]["end"] + gap:
                span = out[-1]
                span["end"] = max(span["end"], end)
            else:
                span = {"start": start, "end": end, "chunks": 0, "partial": 0, "bytes": 0}
                out.append(span)
            span["chunks"] += 1
            span["partial"] += size < 0
            span["bytes"] += max(size, 0)
        items += len(out)
    return {"error": "", "code": 200, "objid": obj, "spans": sort_maps(spans)}, items


class Buckets:
    """Bucket starts of a zone: the first second that shows a label, found by bisection over
    the seconds before a chunk (labels never go back in the zones the bench asks for)."""

    def __init__(self, tz, interval):
        self.zone = zoneinfo.ZoneInfo(tz)
        self.hourly = interval == "1h"
        self.starts = {}

    def label(self, t):
        d = datetime.datetime.fromtimestamp(t, self.zone)
        return (d.year, d.month, d.day, d.hour if self.hourly else 0)

    def start(self, t):
        want = self.label(t)
        got = self.starts.get(want)
        if got is not None and got <= t:
            return got
        lo, hi = t - 3 * 86400, t  # label(lo) < want <= label(hi)
        if self.label(lo) >= want:
            fail(f"cannot find where the label of {t} begins")
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if self.label(mid) >= want:
                hi = mid
            else:
                lo = mid
        self.starts[want] = hi
        return hi


def expect_summary(chunks, interval, tz):
    buckets = Buckets(tz, interval)
    acc = {}
    for objid, stream, location, start, size, length in chunks:
        key = (objid, stream, location, buckets.start(start))
        b = acc.get(key)
        if b is None:
            b = acc[key] = {"start": key[3], "chunks": 0, "partial": 0, "seconds": 0, "bytes": 0}
        b["chunks"] += 1
        b["partial"] += size < 0
        b["seconds"] += max(length, 0)
        b["bytes"] += max(size, 0)
    summary = {}
    for (objid, stream, location, _), b in sorted(acc.items(), key=lambda kv: kv[0][3]):
        summary.setdefault(objid, {}).setdefault(stream, {}).setdefault(location, []).append(b)
    return ({"error": "", "code": 200, "interval": interval, "tz": tz,
             "summary": sort_maps(summary)}, len(acc))


def sort_maps(m):
    if isinstance(m, dict):
        return {k: sort_maps(m[k]) for k in sorted(m, key=lambda k: k.encode())}
    return m


def compare(path, want):
    with open(path, encoding="utf-8") as f:
        got = json.load(f)
    a = json.dumps(want, separators=(",", ":"))
    b = json.dumps(got, separators=(",", ":"))
    if a == b:
        return
    i = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    fail(f"{path} differs from the rows at character {i}:\n  want ...{a[max(0, i - 200):i + 200]}"
         f"\n  got  ...{b[max(0, i - 200):i + 200]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", required=True)
    ap.add_argument("--obj")
    ap.add_argument("--now", type=int, default=int(time.time()))
    ap.add_argument("--spans")
    ap.add_argument("--gap", type=int, default=0)
    ap.add_argument("--summary")
    ap.add_argument("--interval", default="1d")
    ap.add_argument("--tz", default="UTC")
    args = ap.parse_args()
    if bool(args.spans) == bool(args.summary):
        ap.error("give one of --spans and --summary")
    if args.spans and not args.obj:
        ap.error("--spans needs --obj")

    rows, chunks = counted(args.rows, args.obj, args.now)
    if args.spans:
        want, items = expect_spans(chunks, args.obj, args.gap)
        compare(args.spans, want)
    else:
        want, items = expect_summary(chunks, args.interval, args.tz)
        compare(args.summary, want)
    print(rows, len(chunks), items)


if __name__ == "__main__":
    main()
