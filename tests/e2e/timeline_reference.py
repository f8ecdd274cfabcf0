"""What /api/tarn/spans and /api/tarn/summary must answer, built from nothing but the plain rows
InfluxDB returns for `SELECT * FROM "jobs"` over the same range: the counted chunks, their spans
per stream and location, and their calendar buckets in a zone of the host's zone database.

Written for plainness over speed: every rule is applied to every row as it is stated."""

import datetime
import re
import zoneinfo

import seed
from constants import STANDARD_STREAMS

INT64_MIN, INT64_MAX = -2**63, 2**63 - 1
NS = 1_000_000_000
# InfluxDB holds times as signed 64-bit nanoseconds: no point lies outside these whole seconds,
# and it refuses a bound beyond them, so a range is asked within them.
EARLIEST, LATEST = -9223372036, 9223372036
DEFAULT_LOCATIONS = ("cloud", "local")
ZERO_SIZE_AGE = 60
# Every instant that shows a calendar label lies within this distance of the label's local span
# read as UTC: no zone was ever more than 16 hours away from UTC.
FURTHEST_OFFSET = 17 * 3600
SCAN_STEP = 60

ZONE_NAME = re.compile(r"[A-Za-z0-9_+-]+(?:/[A-Za-z0-9_+-]+)*")
STREAM_TAG = re.compile(r"[+-]?[0-9]+")


# ---------------------------------------------------------------- the rows and counted chunks


def rfc3339(seconds):
    seconds = min(max(seconds, EARLIEST), LATEST)
    t = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(
        seconds=seconds)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def job_rows(start, end, objid=None, realmid=None):
    """Every point of "jobs" with start <= time < end (whole seconds) of the object or, given
    `realmid`, of the realm, straight from InfluxDB."""
    tag, value = ("objid", objid) if realmid is None else ("realmid", realmid)
    return seed.influx_rows(
        f"SELECT * FROM \"jobs\" WHERE time >= '{rfc3339(start)}' AND time < '{rfc3339(end)}' "
        f"AND \"{tag}\" = ${tag}", {tag: value})


def stream_number(tag):
    """The stream tag read as a decimal integer: a missing or malformed tag reads 0, a number
    beyond 64 bits the nearest limit."""
    if tag is None or not STREAM_TAG.fullmatch(tag):
        return 0
    return min(max(int(tag), INT64_MIN), INT64_MAX)


def selected(row, stream, location):
    """Whether the row passes the streamNumber and location parameters."""
    if stream not in ("", "-1") and row["stream"] != stream:
        return False
    return location == "" or row["location"] == location


def cell_int(cell):
    """A field cell as the reports read an integer: a whole JSON number (InfluxDB writes a float
    such as 3.0 as 3) or a text of an optional sign and digits within 64 bits; anything else 0."""
    if isinstance(cell, bool) or cell is None:
        return 0
    if isinstance(cell, int):
        return min(max(cell, INT64_MIN), INT64_MAX)
    if isinstance(cell, str) and STREAM_TAG.fullmatch(cell):
        value = int(cell)
        return value if INT64_MIN <= value <= INT64_MAX else 0
    return 0


def counted_chunks(rows, now, stream="", location="", objid=None):
    """The counted chunks among the rows as dicts: objid, start (whole seconds, rounded down),
    stream and location keys, size and length (missing fields read 0). With `objid`, only the
    rows of that object; without, every row that has an objid tag."""
    chunks = []
    for row in rows:
        if row["objid"] is None or (objid is not None and row["objid"] != objid):
            continue
        if not selected(row, stream, location):
            continue
        number = stream_number(row["stream"])
        if number < 0:
            continue
        start = row["time"] // NS
        size = cell_int(row["size"])
        if size == 0 and not now - start <= ZERO_SIZE_AGE:
            continue
        chunks.append({"objid": row["objid"], "start": start, "stream": str(number),
                       "location": row["location"] if row["location"] is not None else "",
                       "size": size, "length": cell_int(row["length"])})
    return chunks


def by_key(groups):
    """A map as the service writes it: keys in byte order, all the way down."""
    if not isinstance(groups, dict):
        return groups
    return {k: by_key(groups[k]) for k in sorted(groups, key=str.encode)}


# ---------------------------------------------------------------- spans


def merge(chunks, gap):
    """The spans of one stream and location."""
    spans = []
    for c in sorted(chunks, key=lambda c: c["start"]):
        end = c["start"] + c["length"] if c["length"] > 0 else c["start"]
        if spans and c["start"] <= spans[-1]["end"] + gap:
            span = spans[-1]
            span["end"] = max(span["end"], end)
        else:
            span = {"start": c["start"], "end": end, "chunks": 0, "partial": 0, "bytes": 0}
            spans.append(span)
        span["chunks"] += 1
        span["partial"] += c["size"] < 0
        span["bytes"] += max(c["size"], 0)
    return spans


def spans_answer(objid, start, end, now, gap=0, stream="", location=""):
    """The whole answer of /api/tarn/spans to valid parameters; `now` in Unix seconds."""
    groups = {}
    for s in STANDARD_STREAMS:
        if stream in ("", "-1") or stream == s:
            for loc in DEFAULT_LOCATIONS:
                if location in ("", loc):
                    groups.setdefault(s, {})[loc] = []
    rows = job_rows(start, end, objid=objid)
    for c in counted_chunks(rows, now, stream, location, objid=objid):
        groups.setdefault(c["stream"], {}).setdefault(c["location"], []).append(c)
    spans = {s: {loc: merge(chunks, gap) for loc, chunks in locs.items()}
             for s, locs in groups.items()}
    return {"error": "", "code": 200, "objid": objid, "spans": by_key(spans)}


# ---------------------------------------------------------------- calendar buckets


def valid_zone(name):
    """Whether a tz value names a zone: the strict name rule, then the host's zone database."""
    if not 1 <= len(name) <= 255 or not ZONE_NAME.fullmatch(name) or name.startswith("-"):
        return False
    if any(part in (".", "..") for part in name.split("/")):
        return False
    try:
        zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError):
        return False
    return True


def label(t, zone, interval):
    """What a clock in the zone shows at Unix second t: its date, and for "1h" its hour."""
    local = datetime.datetime.fromtimestamp(t, zone)
    return (local.date(),) if interval == "1d" else (local.date(), local.hour)


def first_second(shown, zone, interval, t):
    """The first Unix second that shows the label `shown`, which second t shows."""
    date = shown[0]
    local_start = datetime.datetime(date.year, date.month, date.day,
                                    shown[1] if interval == "1h" else 0,
                                    tzinfo=datetime.timezone.utc).timestamp()
    lo = int(local_start) - FURTHEST_OFFSET
    assert label(lo, zone, interval) != shown
    # Scan forward in steps, then find the exact second between the last step that does not
    # show the label and the first that does.
    step = lo
    while label(step, zone, interval) != shown:
        lo = step
        step = min(step + SCAN_STEP, t)
    hi = step
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if label(mid, zone, interval) == shown:
            hi = mid
        else:
            lo = mid
    return hi


def summary_answer(start, end, now, interval="", tz="", stream="", location="", objid=None,
                   realmid=None):
    """The whole answer of /api/tarn/summary to valid parameters (an object, or else a realm);
    `now` in Unix seconds."""
    interval = interval or "1d"
    tz = tz or "UTC"
    zone = zoneinfo.ZoneInfo(tz)
    rows = job_rows(start, end, objid=objid, realmid=realmid)
    groups = {}
    starts = {}
    for c in counted_chunks(rows, now, stream, location, objid=objid):
        shown = label(c["start"], zone, interval)
        if shown not in starts:
            starts[shown] = first_second(shown, zone, interval, c["start"])
        buckets = groups.setdefault(c["objid"], {}).setdefault(c["stream"], {}).setdefault(
            c["location"], {})
        b = buckets.setdefault(shown, {"start": starts[shown], "chunks": 0, "partial": 0,
                                       "seconds": 0, "bytes": 0})
        b["chunks"] += 1
        b["partial"] += c["size"] < 0
        b["seconds"] += max(c["length"], 0)
        b["bytes"] += max(c["size"], 0)
    summary = {o: {s: {loc: sorted(buckets.values(), key=lambda b: b["start"])
                       for loc, buckets in locs.items()}
                   for s, locs in streams.items()}
               for o, streams in groups.items()}
    return {"error": "", "code": 200, "interval": interval, "tz": tz, "summary": by_key(summary)}
