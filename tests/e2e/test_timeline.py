"""The two timeline reports, /api/tarn/spans and /api/tarn/summary: for a table of data shapes,
each answer equals, byte for byte, what timeline_reference builds from InfluxDB's plain rows of
the same range; then their refusals in validation order, their realm checks, their answer when
InfluxDB fails, gzip and the metrics' route labels."""

import datetime
import decimal
import json
import os
import time
import urllib.parse

import pytest

import environment
import fakes
import processes
import reports
import seed
import timeline_reference as ref
from constants import (DB_MESSAGE, FORBIDDEN, INTERNAL, LOGIN, RUN_ID as U, UNAUTHORIZED)
from test_compression import gunzip_one_member
from test_metrics import Scrape

REALM = f"tl-realm-{U}"
OTHER = f"tl-other-{U}"
PREFIX = f"tl{U}-"

T = 1700000000  # 2023-11-14T22:13:20Z, 23:13:20 in Berlin: its midnight falls 2800 s later
FAR_START, FAR_END = -9999999999, 99999999999


def utc(text):
    """Unix seconds of a UTC date and time such as "2024-03-31T01:00:00"."""
    return int(datetime.datetime.fromisoformat(text).replace(
        tzinfo=datetime.timezone.utc).timestamp())


def oid(shape, cam="cam"):
    return f"{PREFIX}{shape}-{cam}"


def shape_realm(shape):
    return f"tl-{U}-{shape}"


# ---------------------------------------------------------------- data shapes


def P(t, stream="0", size=1000, location="cloud", length=10, cam="cam", **tags):
    """A chunk of a shape: t in Unix seconds (a fraction as a text, "-0.5"); cam None writes a
    point without an objid tag; stream, location or a field given as None is left out."""
    return dict(t=t, stream=stream, size=size, location=location, length=length, cam=cam, **tags)


def every(first, last, step, **kw):
    return [P(t, **kw) for t in range(first, last + 1, step)]


class Ask:
    """One request of a shape: the route, its optional parameters, the range (the shape's unless
    given), and the object asked (a camera of the shape) or the shape's realm."""

    def __init__(self, route, params, bounds=None, cam="cam", realm=False):
        self.route, self.params, self.bounds, self.cam, self.realm = (route, params, bounds, cam,
                                                                      realm)


def spans(bounds=None, cam="cam", **params):
    return Ask("spans", params, bounds, cam)


def summary(bounds=None, cam="cam", realm=False, **params):
    return Ask("summary", params, bounds, cam, realm)


def summaries(*zones, **params):
    """The summary in days and in hours of each zone."""
    return [summary(interval=i, tz=z, **params) for i in ("1d", "1h") for z in zones]


# Every shape is asked these unless it says otherwise: gap and interval by default too.
SPANS = [spans(), spans(gap="0"), spans(gap="5"), spans(gap="3600")]
SUMMARIES = [summary(), *summaries("UTC", "Europe/Berlin")]


class Shape:
    def __init__(self, name, points, bounds, asks=None):
        self.name, self.points, self.bounds = name, points, bounds
        self.asks = asks if asks is not None else SPANS + SUMMARIES

    def __repr__(self):
        return self.name


def nanoseconds(t):
    return int(decimal.Decimal(str(t)) * ref.NS)


def shape_lines(shape, points):
    lines = []
    for p in points:
        tags = {k: v for k, v in p.items()
                if k not in ("t", "stream", "size", "location", "length", "cam")}
        objid = None if p["cam"] is None else oid(shape.name, p["cam"])
        lines.append(seed.job_line(objid, nanoseconds(p["t"]), p["stream"], p["size"],
                                   p["location"], length=p["length"],
                                   **{"realmid": shape_realm(shape.name), **tags}))
    return lines


DST_2024 = {
    # zone: (spring change, autumn change), UTC
    "Europe/Berlin": (utc("2024-03-31T01:00:00"), utc("2024-10-27T01:00:00")),
    "America/New_York": (utc("2024-03-10T07:00:00"), utc("2024-11-03T06:00:00")),
    "Australia/Adelaide": (utc("2024-04-06T16:30:00"), utc("2024-10-05T16:30:00")),
    # Its clocks change at midnight: on the spring day the day begins at 01:00.
    "Asia/Beirut": (utc("2024-03-30T22:00:00"), utc("2024-10-26T21:00:00")),
}


def around(change, hours=5):
    """Chunks every 20 minutes from `hours` before to `hours` after a change of a zone's clocks,
    and on the last and first second of each side of it, in two streams."""
    return every(change - hours * 3600, change + hours * 3600, 1200, length=1200) + [
        P(change - 1, stream="1", size=-1), P(change, stream="1", length=3600)]


def around_changes(zone):
    return [p for change in DST_2024[zone] for p in around(change)]


def seam(m, stream):
    """Chunks about second m, where a long range may be read in two parts: a chunk just before m
    reaches over the spans of several chunks after it, and a later one joins only by a gap."""
    return [P(m - 3600, stream=stream, length=600), P(m - 10, stream=stream, length=1000),
            P(m, stream=stream, length=1), P(m + 5, stream=stream, length=1),
            P(m + 100, stream=stream, size=-1, length=1), P(m + 500, stream=stream, length=1),
            P(m + 989, stream=stream, length=1), P(m + 995, stream=stream, length=1),
            P(m + 2000, stream=stream, length=1)]


M = utc("2024-02-01T00:00:00")  # the middle of the ranges the shape "halves" is asked


def dst_shape(name, zone, other):
    first, last = DST_2024[zone]
    return Shape(name, lambda now: around_changes(zone),
                 (first - 3 * 86400, last + 3 * 86400),
                 [spans(), spans(gap="600"), summary(tz=zone), *summaries(zone, other)])


SHAPES = [
    Shape("gaps", lambda now: [
        P(T, size=1), P(T + 10, size=2), P(T + 25, size=3), P(T + 40, size=4), P(T + 100, size=5),
        P(T + 3000, size=6), P(T + 6700, size=7), P(T + 96000, size=8)],
        (T - 86400, T + 2 * 86400),
        [spans(), spans(gap="0"), spans(gap="4"), spans(gap="5"), spans(gap="59"),
         spans(gap="60"), spans(gap="2890"), spans(gap="3600"), spans(gap="86400"),
         spans(gap="007"), *SUMMARIES]),
    Shape("overlaps", lambda now: [
        P(T, size=500, length=100), P(T + 10, length=5), P(T + 20, length=5),
        P(T + 105, length=10),
        # The same start in two series, and a third at that start elsewhere.
        P(T + 200, size=100, length=30, poolid="p1"), P(T + 200, size=300, length=10, poolid="p2"),
        P(T + 200, size=50, location="local"),
        P(T + 220, length=30),
        # Written twice into the same series: InfluxDB keeps the later.
        P(T + 300, size=7), P(T + 300, size=9),
        P(T + 280, stream="1", length=1000), P(T + 290, stream="1", length=1),
        P(T + 1279, stream="1", size=-5, length=1)],
        (T - 60, T + 3600),
        [spans(), spans(gap="5"), spans(gap="90"), *SUMMARIES]),
    Shape("lengths", lambda now: [
        P(T, length=0), P(T + 5, length=-30), P(T + 10, length=None), P(T + 11, length=-1),
        P(T + 12, length=3), P(T + 20, length=0), P(T + 30, size=-5, length=100),
        P(T + 50, length=0), P(T + 200, length=-9223372036854775807),
        P(T + 300, stream="1", length=-30), P(T + 301, stream="1", length=3),
        P(T + 302, stream="1", length=-9223372036854775807)],
        (T, T + 3600),
        [spans(), spans(gap="1"), spans(gap="5"), spans(gap="10"), *SUMMARIES]),
    Shape("sizes", lambda now: [
        P(T, size=100), P(T + 10, size=-1), P(T + 20, size=-1000), P(T + 30, size=0),
        P(T + 40, size=None), P(T + 50, size=1), P(T + 60, stream="1", size=-3),
        P(T + 61, stream="1", size=0), P(T + 62, stream="1", size=-4, location="local")],
        (T, T + 3600)),
    # Zero-size chunks either side of the 60-second rule, kept far from its edge.
    Shape("zero-size-now", lambda now: [
        P(now - 3, size=0), P(now - 2, size=None, location="local"), P(now - 120, size=0),
        P(now - 150, size=None, location="local"), P(now + 30, size=0), P(now + 3000, size=0),
        P(now - 120, stream="1", size=-1), P(now - 125, stream="1", size=5),
        P(now - 118, stream="1", size=0), P(now - 4, stream="1", size=0)],
        lambda now: (now - 3600, now + 3600),
        [spans(), spans(gap="30"), spans(gap="200"), summary(),
         *summaries("UTC", "Asia/Kolkata")]),
    Shape("missing-tags", lambda now: [
        P(T, stream=None), P(T + 10, location=None), P(T + 20, stream=None, location=None),
        P(T + 30), P(T + 40, stream=None, location="local"), P(T + 50, stream="1", location=None),
        P(T + 60, location="<&>\u2028\u00e9")],  # a location key the answer escapes
        (T, T + 3600),
        [spans(), spans(gap="10"), spans(streamNumber="0"), spans(location="cloud"),
         spans(streamNumber="1"), summary(), summary(streamNumber="0"),
         summary(location="local", interval="1h")]),
    Shape("stream-tags", lambda now: [
        P(T + 10 * i, stream=s, size=i + 1) for i, s in enumerate(
            ["05", "5", "abc", "-1", "+7", "-0", "99999999999999999999", "-99999999999999999999",
             " 5", "1e3", "0x1", "10", "2", "-05", "+", "0"])],
        (T, T + 3600),
        [spans(), *[spans(streamNumber=s) for s in
                    ["-1", "05", "5", "abc", "0", "+7", "7", "10", "-0", " 5",
                     "99999999999999999999", "9223372036854775807"]],
         summary(), summary(streamNumber="05"), summary(streamNumber="abc", interval="1h")]),
    Shape("streams-and-locations", lambda now: [
        P(T + 100 * i + 7 * j, stream=s, location=loc, size=10 * i + j, length=50)
        for i, s in enumerate(["0", "1", "2", "10", "3"])
        for j, loc in enumerate(["cloud", "local", "nas", "cloud"])],
        (T, T + 3600),
        [spans(), spans(gap="100"), spans(location="local"),
         spans(location="cloud", streamNumber="1"), spans(streamNumber="3", location="local"),
         spans(streamNumber="3"), spans(streamNumber="10", gap="100"), summary(),
         summary(location="local", interval="1h"), summary(streamNumber="2", tz="Europe/Berlin"),
         summary(streamNumber="3", location="cloud")]),
    Shape("before-1970-and-far-bounds", lambda now: [
        P("-0.5"), P(-1, length=1), P(-2, length=1, size=-1), P(-86400 * 3650),
        P(utc("1960-06-15T12:00:00")),
        # Berlin's double summer time began here, its clocks jumping from 02:00 to 03:00.
        P(utc("1945-05-23T23:30:00")), P(utc("1945-05-24T00:30:00")),
        # Berlin's local mean time (+0:53:28) ended at 23:06:32: 1 April began at 00:06:32.
        P(utc("1893-03-31T23:00:00")), P(utc("1893-03-31T23:10:00")),
        P(utc("1890-01-01T12:00:00")), P(utc("1677-09-21T12:00:00")), P(T),
        P(utc("2200-01-01T00:00:00"), stream="1"), *seam(0, "2")],
        (FAR_START, FAR_END),
        [spans(), spans(gap="86400"), spans(bounds=(-1, 0)), spans(bounds=(0, 1)),
         spans(bounds=(FAR_START, 0)), summary(), summary(bounds=(-1, 0), tz="Asia/Kolkata"),
         *summaries("UTC", "Europe/Berlin", "America/New_York"),
         summary(bounds=(-1, 1), interval="1h", tz="America/New_York")]),
    Shape("halves", lambda now: seam(M, "0") + [
        P(M - 100, stream="1", length=100), P(M, stream="1", length=10),
        P(M - 50, stream="1", location="local"), P(M + 50, stream="10", location="local")],
        (M - 10 * 86400, M + 10 * 86400),
        [spans(), spans(gap="5"), spans(gap="1000"), spans(gap="86400"),
         *[spans(bounds=(M - before, M + after), gap="5") for before, after in [
             (10800, 10800), (10799, 10800), (10800, 10801), (3600, 7200), (0, 21600),
             (365 * 86400, 365 * 86400)]],
         *SUMMARIES]),
    # More chunks than InfluxDB puts in one document of a chunked answer.
    Shape("many-chunks", lambda now: [
        P(T + 10 * i + 10 * (i // 1000), stream=str(i % 3 // 2), location=("cloud", "local")[i % 2],
          size=i % 7 - 1, length=(i % 5) * 5) for i in range(24000)],
        (T, T + 4 * 86400),
        [spans(), spans(gap="10"), summary(), *summaries("UTC", "Asia/Kolkata")]),
    dst_shape("dst-berlin", "Europe/Berlin", "America/New_York"),
    dst_shape("dst-new-york", "America/New_York", "Europe/Berlin"),
    dst_shape("dst-adelaide", "Australia/Adelaide", "Asia/Kolkata"),
    dst_shape("dst-beirut", "Asia/Beirut", "UTC"),
    # Lord Howe moves its clocks by half an hour; Apia skipped 30 December 2011 whole.
    Shape("odd-zones", lambda now: [
        *around(utc("2024-04-06T15:00:00")), *around(utc("2024-10-05T15:30:00")),
        *around(utc("2011-12-30T10:00:00"), 30)],
        (utc("2011-12-01T00:00:00"), utc("2024-12-01T00:00:00")),
        [spans(gap="0"), *summaries("Australia/Lord_Howe", "Pacific/Apia", "America/St_Johns",
                                    "Asia/Kathmandu")]),
    # The range begins inside a day and inside an hour of every zone asked.
    Shape("range-inside-a-bucket", lambda now: every(
        utc("2024-06-15T00:00:00"), utc("2024-06-15T12:00:00"), 1800, length=1800) + [
        P(utc("2024-06-15T08:15:00"), stream="1", length=3600)],
        (utc("2024-06-15T08:20:00"), utc("2024-06-15T11:45:00")),
        [spans(), *summaries("UTC", "Europe/Berlin", "Asia/Kolkata", "Australia/Adelaide")]),
    # Three cameras of the realm, a point of the realm without an objid, and one of camera a
    # in another realm: counted for the object, not for the realm.
    Shape("realm", lambda now: [
        P(T, cam="a"), P(T + 60, cam="a", stream="1", location="local"),
        P(T + 3600, cam="a", size=-1), P(T + 10, cam="b", size=7), P(T + 20, cam="c", size=0),
        P(T + 30, cam="c", size=9, stream="2"), P(T + 40, cam=None, size=11),
        P(T + 50, cam="a", size=13, realmid=f"tl-{U}-elsewhere")],
        (T - 86400, T + 86400),
        [spans(cam="a"), summary(cam="a"), summary(realm=True),
         summary(realm=True, interval="1h", tz="Europe/Berlin"),
         summary(realm=True, streamNumber="1"), summary(realm=True, location="local"),
         summary(realm=True, streamNumber="2", location="cloud")]),
    Shape("empty-ranges", lambda now: [P(T + 10 * i) for i in range(10)],
          (T, T + 3600),
          [spans(), spans(bounds=(T + 10, T + 10)), spans(bounds=(T + 20, T + 10)),
           spans(bounds=(T + 50, T + 50), streamNumber="2", location="local"),
           spans(cam="nothing"), spans(cam="nothing", streamNumber="3"),
           spans(cam="nothing", location="cloud"), summary(), summary(bounds=(T + 10, T + 10)),
           summary(bounds=(T + 20, T + 10), interval="1h"), summary(cam="nothing")]),
]


def request_query(shape, ask, now):
    start, end = ask.bounds or (shape.bounds(now) if callable(shape.bounds) else shape.bounds)
    target = ({"realmId": shape_realm(shape.name)} if ask.realm
              else {"obj": oid(shape.name, ask.cam)})
    params = {**target, "startTime": start, "endTime": end, **ask.params}
    return urllib.parse.urlencode(params, quote_via=urllib.parse.quote), start, end


def expected(shape, ask, start, end, now):
    p = ask.params
    if ask.route == "spans":
        return ref.spans_answer(oid(shape.name, ask.cam), start, end, now,
                                gap=int(p.get("gap") or 0), stream=p.get("streamNumber", ""),
                                location=p.get("location", ""))
    target = ({"realmid": shape_realm(shape.name)} if ask.realm
              else {"objid": oid(shape.name, ask.cam)})
    return ref.summary_answer(start, end, now, p.get("interval", ""), p.get("tz", ""),
                              p.get("streamNumber", ""), p.get("location", ""), **target)


def difference(want, got, path="$"):
    """Where two JSON values first differ, for a readable failure."""
    if type(want) is not type(got):
        return f"{path}: want {json.dumps(want)[:300]}, got {json.dumps(got)[:300]}"
    if isinstance(want, dict):
        if list(want) != list(got):
            return f"{path}: want members {list(want)}, got {list(got)}"
        for k in want:
            d = difference(want[k], got[k], f"{path}.{k}")
            if d:
                return d
        return None
    if isinstance(want, list):
        for i, (w, g) in enumerate(zip(want, got)):
            d = difference(w, g, f"{path}[{i}]")
            if d:
                return d
        if len(want) != len(got):
            return f"{path}: want {len(want)} items, got {len(got)}: {json.dumps(got)[:300]}"
        return None
    return None if want == got else f"{path}: want {want!r}, got {got!r}"


def compare(a, want):
    """None when the answer is the 200 with exactly the body `want`; else what differs."""
    body = reports.service_json(want).encode()
    if (a.status, a.body) == (200, body):
        return None
    try:
        got = json.loads(a.body)
    except ValueError:
        return f"{a.status} {a.body[:300]!r}"
    return f"{a.status} " + (difference(want, got) or "same JSON, other bytes")


def timeline(t, route, query, **kw):
    if "session_id" not in kw:
        kw.setdefault("headers", INTERNAL)
    return reports.ask_report(t, route, query, **kw)


@pytest.mark.parametrize("shape", SHAPES, ids=[s.name for s in SHAPES])
def test_answers_equal_the_reference(svc, shape):
    now = int(time.time())
    seed.write_jobs(shape_lines(shape, shape.points(now)), precision="ns")
    try:
        failures = []
        for ask in shape.asks:
            query, start, end = request_query(shape, ask, now)
            a = timeline(svc, ask.route, query)
            # The clock is read after the answer: zero-size chunks lie far from the 60 s edge.
            want = expected(shape, ask, start, end, time.time())
            problem = compare(a, want)
            if problem:
                failures.append(f"/{ask.route}?{query}: {problem}")
        assert not failures, "\n".join(failures)
    finally:
        cams = {p["cam"] for p in shape.points(now) if p["cam"] is not None}
        seed.drop_jobs([oid(shape.name, c) for c in cams])
        seed.drop_jobs([shape_realm(shape.name)], tag="realmid")


def test_the_reference_reads_the_contract_literally():
    """The reference's own rules on hand-worked cases, so that a disagreement with the service
    is not the reference's fault."""
    assert [ref.stream_number(s) for s in
            ["05", "+7", "-0", "-1", "abc", " 5", "1e3", None, "+", "99999999999999999999",
             "-99999999999999999999"]] == [5, 7, 0, -1, 0, 0, 0, 0, 0, ref.INT64_MAX, ref.INT64_MIN]
    chunk = {"size": 1}
    spans_of = ref.merge([{**chunk, "start": 0, "length": 100}, {**chunk, "start": 10, "length": 5},
                          {**chunk, "start": 105, "length": -3, "size": -1},
                          {**chunk, "start": 111, "length": 0}], gap=5)
    assert spans_of == [{"start": 0, "end": 105, "chunks": 3, "partial": 1, "bytes": 2},
                        {"start": 111, "end": 111, "chunks": 1, "partial": 0, "bytes": 1}]
    berlin, ny = ref.zoneinfo.ZoneInfo("Europe/Berlin"), ref.zoneinfo.ZoneInfo("America/New_York")
    day = ref.label(utc("2024-10-27T12:00:00"), berlin, "1d")
    assert ref.first_second(day, berlin, "1d", utc("2024-10-27T12:00:00")) == utc(
        "2024-10-26T22:00:00")  # a day of 25 hours
    hour = ref.label(utc("2024-11-03T06:30:00"), ny, "1h")  # 01:30 the second time
    assert ref.first_second(hour, ny, "1h", utc("2024-11-03T06:30:00")) == utc(
        "2024-11-03T05:00:00")
    old = ref.label(utc("1893-03-31T23:10:00"), berlin, "1d")
    assert ref.first_second(old, berlin, "1d", utc("1893-03-31T23:10:00")) == utc(
        "1893-03-31T23:06:32")
    beirut = ref.zoneinfo.ZoneInfo("Asia/Beirut")
    spring = ref.label(utc("2024-03-31T10:00:00"), beirut, "1d")
    assert ref.first_second(spring, beirut, "1d", utc("2024-03-31T10:00:00")) == utc(
        "2024-03-30T22:00:00")  # shown as 01:00
    for name, valid in [("UTC", True), ("Etc/GMT+5", True), ("Europe/Nowhere", False),
                        ("Europe/../UTC", False), ("../../etc/passwd", False),
                        ("/etc/localtime", False), ("-05", False), ("zone.tab", False),
                        ("Asia", False), ("", False), ("A" * 256, False)]:
        assert ref.valid_zone(name) is valid, name


# ---------------------------------------------------------------- refusals and realms


OBJECTS = [("mine", REALM), ("theirs", OTHER)]
BIG = 120  # chunks an hour apart: both answers pass 1 KiB


@pytest.fixture(scope="module")
def data(stores):
    with seed.seeded_objects(PREFIX, [(PREFIX + name, realm, "camera", {})
                                      for name, realm in OBJECTS]):
        seed.write_jobs([seed.job_line(PREFIX + "mine", T + 3600 * i, str(i % 2), 1000 + i,
                                       realmid=REALM) for i in range(BIG)]
                        + [seed.job_line(PREFIX + "theirs", T, "0", 5, realmid=OTHER)])
        yield
        seed.drop_jobs([PREFIX + name for name, _ in OBJECTS])


def params_error(*names):
    return "Missing/invalid request params: " + ",".join(names)


BOUNDS = f"startTime={T}&endTime={T + 3600}"
MINE, THEIRS = PREFIX + "mine", PREFIX + "theirs"

REFUSALS = [
    # (case, route, query, named parameters or a status alone)
    ("no-obj", "spans", f"{BOUNDS}&gap=x", ["objid"]),
    ("empty-obj", "spans", "obj=&startTime=abc&endTime=2", ["objid"]),
    ("no-start", "spans", f"obj={MINE}&endTime=2&location=x", ["startTime"]),
    ("bad-start-and-gap", "spans", f"obj={MINE}&startTime=abc&endTime=2&gap=x", ["startTime"]),
    ("no-end", "spans", f"obj={MINE}&startTime=1&gap=-1", ["endTime"]),
    ("bad-end", "spans", f"obj={MINE}&startTime=1&endTime=2x&location=x", ["endTime"]),
    ("location-case", "spans", f"obj={MINE}&{BOUNDS}&location=Cloud&gap=x", ["location"]),
    ("location-other", "spans", f"obj={MINE}&{BOUNDS}&location=nas", ["location"]),
    ("stream-never-refused", "spans", f"obj={MINE}&{BOUNDS}&streamNumber=x%20y&location=x",
     ["location"]),
    *[(f"gap-{g}", "spans", f"obj={MINE}&{BOUNDS}&gap={g}", ["gap"])
      for g in ["-1", "86401", "1.5", "%2B5", "%205", "5s", "0x10", "1e3",
                "99999999999999999999", "18446744073709551616"]],
    ("gap-before-realm", "spans", f"obj={THEIRS}&{BOUNDS}&gap=x", ["gap"]),
    ("other-realm", "spans", f"obj={THEIRS}&{BOUNDS}", 403),
    ("unknown-object", "spans", f"obj={PREFIX}ghost&{BOUNDS}", 403),
    ("neither", "summary", f"{BOUNDS}&tz=x", ["obj", "realmId"]),
    ("both", "summary", f"obj={MINE}&realmId={REALM}&{BOUNDS}", ["obj", "realmId"]),
    ("both-and-bad-start", "summary", f"obj={MINE}&realmId={REALM}&startTime=abc&tz=..",
     ["obj", "realmId"]),
    ("bad-start-and-tz", "summary", f"obj={MINE}&startTime=abc&endTime=2&tz=Europe/Nowhere",
     ["startTime"]),
    ("no-end", "summary", f"realmId={REALM}&startTime=1&interval=2d", ["endTime"]),
    ("interval-before-tz", "summary", f"obj={MINE}&{BOUNDS}&interval=2d&tz=Europe/Nowhere",
     ["interval"]),
    *[(f"interval-{i}", "summary", f"realmId={REALM}&{BOUNDS}&interval={i}", ["interval"])
      for i in ["2d", "1H", "1D", "24h", "60m", "1d%20", "d"]],
    *[(f"tz-{z}", "summary", f"obj={MINE}&{BOUNDS}&tz={urllib.parse.quote(z, safe='')}", ["tz"])
      for z in ["Europe/Nowhere", "../../etc/passwd", "/etc/localtime", "Europe/../UTC",
                "Europe/./Berlin", "Europe//Berlin", "Europe/Berlin/", "-05", "+05", "UTC ",
                "europe/berlin", "Asia", "zone.tab", "Europe/Berlin\\x", "A" * 256]],
    ("tz-before-location", "summary", f"obj={MINE}&{BOUNDS}&tz=..&location=nas", ["tz"]),
    ("location", "summary", f"obj={MINE}&{BOUNDS}&tz=UTC&streamNumber=x&location=Local",
     ["location"]),
    ("tz-before-realm", "summary", f"realmId={OTHER}&{BOUNDS}&tz=Mars/Base", ["tz"]),
    ("location-before-realm", "summary", f"obj={THEIRS}&{BOUNDS}&location=x", ["location"]),
    ("other-realm-id", "summary", f"realmId={OTHER}&{BOUNDS}", 403),
    ("other-realm-object", "summary", f"obj={THEIRS}&{BOUNDS}", 403),
    ("unknown-object", "summary", f"obj={PREFIX}ghost&{BOUNDS}", 403),
]


@pytest.mark.parametrize("route, query, named", [c[1:] for c in REFUSALS],
                         ids=[f"{c[1]}-{c[0]}" for c in REFUSALS])
def test_refusals_in_order(svc, sid, route, query, named):
    a = timeline(svc, route, query, session_id=sid)
    if named == 403:
        assert (a.status, a.body) == (403, FORBIDDEN), a
        assert len(a.errors) == 1 and a.errors[0].startswith("Error #01: "), a
        return
    assert a.status == 400, a
    body = json.loads(a.body)
    assert list(body) == ["debug", "error"], a.body
    assert body["error"] == params_error(*named), a
    if named[0] in ("startTime", "endTime"):
        assert body["debug"]["message"].startswith("parse timestamp string: "), body
    if named[0] in ("objid", "location", "obj"):
        assert body["debug"] is None, body  # as the coverage and usage reports


REALM_RULES = [
    # (route, query): a cookie session of REALM gets the answer an internal caller gets
    ("spans", f"obj={MINE}&{BOUNDS}"),
    ("summary", f"obj={MINE}&{BOUNDS}"),
    ("summary", f"realmId={REALM}&{BOUNDS}&interval=1h&tz=Asia/Kolkata"),
]


@pytest.mark.parametrize("route, query", REALM_RULES, ids=["spans", "summary-obj", "summary-realm"])
def test_own_realm_answers_as_internal(svc, sid, route, query):
    mine = timeline(svc, route, query, session_id=sid)
    internal = timeline(svc, route, query)
    assert mine.status == 200 and (mine.status, mine.body) == (internal.status, internal.body), \
        (mine, internal)


@pytest.mark.parametrize("route, query", [
    ("spans", f"obj={THEIRS}&{BOUNDS}"),
    ("summary", f"obj={THEIRS}&{BOUNDS}"),
    ("summary", f"realmId={OTHER}&{BOUNDS}"),
], ids=["spans", "summary-obj", "summary-realm"])
def test_internal_callers_see_every_realm(svc, route, query):
    a = timeline(svc, route, query)
    now = time.time()
    if route == "spans":
        want = ref.spans_answer(THEIRS, T, T + 3600, now)
    elif query.startswith("obj="):
        want = ref.summary_answer(T, T + 3600, now, objid=THEIRS)
    else:
        want = ref.summary_answer(T, T + 3600, now, realmid=OTHER)
    assert compare(a, want) is None, compare(a, want)


@pytest.mark.parametrize("route", ["spans", "summary"])
def test_no_session_comes_first(svc, route):
    a = reports.ask_report(svc, route, "startTime=abc&tz=..")
    assert (a.status, a.body) == (401, UNAUTHORIZED), a


def test_accepted_zone_names(svc):
    """Names the strict rule lets through and the zone database holds are answered in their zone,
    an empty one as UTC."""
    failures = []
    for tz in ["", "UTC", "Etc/GMT+5", "Etc/GMT-14", "America/Argentina/Buenos_Aires",
               "America/Port-au-Prince", "EST5EDT"]:
        query = f"obj={MINE}&startTime={T}&endTime={T + 3600 * BIG}&interval=1h&tz=" + \
            urllib.parse.quote(tz, safe="")
        a = timeline(svc, "summary", query)
        problem = compare(a, ref.summary_answer(T, T + 3600 * BIG, time.time(), "1h", tz,
                                                objid=MINE))
        if problem:
            failures.append(f"tz={tz!r}: {problem}")
    assert not failures, "\n".join(failures)


# ---------------------------------------------------------------- InfluxDB failures


def assert_store_error(a, message_part):
    assert a.status == 500, a
    body = json.loads(a.body)
    assert list(body) == ["code", "debug", "error"], a.body
    assert (body["code"], body["error"]) == (11031, DB_MESSAGE), a
    assert message_part in body["debug"]["message"], body
    assert a.errors == [f"Error #01: {body['debug']['message']}"], a


def test_fields_of_other_types_are_counted_one_by_one(stores, tmp_path_factory, monkeypatch):
    """Where a shard holds sizes or lengths that are no integers (each shard keeps the type it
    was first written with), InfluxDB's sums would not count as the reports read the points: the
    summary then reads the chunks one by one. A database of its own, since the types are the
    measurement's across all shards. (Texts beside numbers are left out: a plain SELECT * then
    returns one type of the two, so the reference would not see the rows the reports read.)"""
    db = f"tl-types-{U}"
    assert seed._influx("/query", {"q": f'CREATE DATABASE "{db}"'})[0] == 200
    monkeypatch.setenv("INFLUX_INFLUXDB_DBNAME", db)
    week = 7 * 86400
    cam = oid("types")
    lines = [
        f"jobs,location=cloud,objid={cam},stream=0 size=100i,length=10i {T}",
        f"jobs,location=cloud,objid={cam},stream=0 size=-5i,length=-3i {T + 10}",
        f"jobs,location=cloud,objid={cam},stream=0 size=2.5,length=10.0 {T + week}",
        f"jobs,location=cloud,objid={cam},stream=0 size=3.0,length=1.5 {T + week + 10}",
        f"jobs,location=local,objid={cam},stream=1 size=-7.0,length=4.0 {T + week + 20}",
    ]
    try:
        seed.write_jobs(lines, precision="s", db=db)
        with processes.serving(tmp_path_factory.mktemp("timeline-types"),
                               {"MARIGOLD_LOGIN_HEADER": LOGIN,
                                "INFLUX_INFLUXDB_DBNAME": db}) as t:
            start, end = T - 3600, T + 6 * week
            for params in ({}, {"interval": "1h", "tz": "Europe/Berlin"}):
                query = urllib.parse.urlencode({"obj": cam, "startTime": start, "endTime": end,
                                                **params})
                a = timeline(t, "summary", query)
                want = ref.summary_answer(start, end, time.time(), params.get("interval", ""),
                                          params.get("tz", ""), objid=cam)
                assert compare(a, want) is None, (query, compare(a, want))
                assert want["summary"][cam]["0"]["cloud"], want
            query = urllib.parse.urlencode({"obj": cam, "startTime": start, "endTime": end})
            a = timeline(t, "spans", query)
            assert compare(a, ref.spans_answer(cam, start, end, time.time())) is None
    finally:
        seed._influx("/query", {"q": f'DROP DATABASE "{db}"'})


STORE_QUERIES = {
    "spans": f"obj={MINE}&startTime={T}&endTime={T + 3600 * BIG}&gap=0",
    "summary of an object": f"obj={MINE}&startTime={T}&endTime={T + 3600 * BIG}&interval=1h",
    "summary of a realm": f"realmId={REALM}&startTime={T}&endTime={T + 3600 * BIG}&interval=1h"
                          "&tz=Asia/Kolkata",
}


def test_statement_error_of_influxdb(stores, data, tmp_path_factory):
    """InfluxDB itself fails the statement: the service's database does not exist."""
    missing = f"tl-missing-{U}"
    with processes.serving(tmp_path_factory.mktemp("timeline-nodb"),
                           {"MARIGOLD_LOGIN_HEADER": LOGIN,
                            "INFLUX_INFLUXDB_DBNAME": missing}) as t:
        for name, query in STORE_QUERIES.items():
            a = timeline(t, name.split()[0], query)
            assert_store_error(a, f"database not found: {missing}")


def test_error_in_the_middle_of_an_answer(stores, data, tmp_path_factory):
    """InfluxDB sends the rows it has and then fails the statement, as when a limit cuts a
    chunked answer short."""
    error = "max-select-point limit exceeded: (10001/10000)"
    answer = fakes.relay_then_fail(int(os.environ["INFLUX_INFLUXDB_PORT"]), error)
    with fakes.FakeInflux([(204, "")], answer=answer) as fake, processes.serving_against(
            tmp_path_factory.mktemp("timeline-cut"), fake.port,
            {"MARIGOLD_LOGIN_HEADER": LOGIN}) as t:
        for name, query in STORE_QUERIES.items():
            a = timeline(t, name.split()[0], query)
            assert_store_error(a, error)
        assert any(r.get("params", {}).get("q", "").startswith("SELECT") for r in fake.requests)


# ---------------------------------------------------------------- gzip and metrics


@pytest.mark.parametrize("name", list(STORE_QUERIES))
def test_gzip_answer_is_the_plain_answer(svc, data, name):
    route, query = name.split()[0], STORE_QUERIES[name]
    plain = timeline(svc, route, query)
    assert plain.status == 200 and len(plain.body) >= 1024, (plain.status, len(plain.body))
    assert "content-encoding" not in plain.headers
    zipped = timeline(svc, route, query, headers={**INTERNAL, "Accept-Encoding": "gzip"})
    assert zipped.status == 200 and zipped.headers["content-encoding"] == "gzip", zipped.headers
    assert zipped.headers["vary"] == "Accept-Encoding"
    assert gunzip_one_member(zipped.body) == plain.body


def test_metrics_count_both_routes(stores, data, launch):
    port = environment.free_port()
    t = launch({"MARIGOLD_LOGIN_HEADER": LOGIN, "TARN_METRICS_ADDR": f"127.0.0.1:{port}"})
    before = Scrape(port)
    for route, query, status in [("spans", STORE_QUERIES["spans"], 200),
                                 ("spans", f"obj={MINE}&{BOUNDS}&gap=x", 400),
                                 ("summary", STORE_QUERIES["summary of a realm"], 200),
                                 ("summary", f"obj={MINE}&{BOUNDS}&tz=x/..", 400)]:
        assert timeline(t, route, query).status == status
    after = Scrape(port)
    for route in ("/api/tarn/spans", "/api/tarn/summary"):
        for status in ("200", "400"):
            assert after("tarn_http_requests_total", route=route, status=status) - before(
                "tarn_http_requests_total", route=route, status=status) == 1, (route, status)
        assert after("tarn_http_request_duration_seconds_count", route=route) - before(
            "tarn_http_request_duration_seconds_count", route=route) == 2, route
    t.stop()
