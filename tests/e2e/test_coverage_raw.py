"""Both coverage reports against the raw answer of the job query's own statement: for every shape
of stored points below, each report answers byte for byte what a small reference builds from the
answer InfluxDB gives the test for the statement the reports send today (`SELECT *`, not chunked,
RFC 3339 times). The way the service asks InfluxDB may change; the answers may not.

The points live in a database of this module's own, dropped at the end: a field type that one
shard group holds stays with that shard group even after its series are dropped, and a float
"size" in one week turns the integer sizes of every other week of the same query into floats, so
the type conflicts below must not reach the database the other modules share.

An error that InfluxDB reports in mid-answer, and an answer cut short after valid rows, come from a
loopback stand-in, since the real InfluxDB gives neither on demand."""

import calendar
import decimal
import json
import re
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

import fakes
import freeze
import processes
import reports
import seed
from stand_in import StandIn, rfc3339
from constants import DB_MESSAGE, INTERNAL, LOGIN, RUN_ID as U, STANDARD_STREAMS as STD

REALM = f"raw-realm-{U}"
PREFIX = f"raw{U}-"
DB = f"tarn_raw_{U}"
STAND_IN_DB = f"tarn_raw_stand_in_{U}"  # the stand-in's points alone (see StandIn)
MISSING_DB = f"tarn_absent_{U}"
# The shared `svc` reads the points of this module's own database.
SERVICE_ENV = {"INFLUX_INFLUXDB_DBNAME": DB}

LOCATIONS = ["cloud", "local"]
COVERAGE_FILTERS = ["", "&streams=[0,2]", "&streams=1", "&location=local"]
COVERAGEX_FILTERS = ["", "&streamNumber=10", "&location=local"]

A = 1400000000  # the week of most shapes
B = 1104537600  # 2005-01-01: the weeks of the type conflict
C = 1500000000  # a week of its own: the points the stand-in answers with
DAY = 86400
FAR = 9999999999  # beyond the last time InfluxDB can hold


def oid(name):
    return PREFIX + name


# ---------------------------------------------------------------- points


def ns(t):
    """Nanoseconds since 1970 of t seconds (an int or an exact decimal text)."""
    return int(decimal.Decimal(str(t)) * 1000000000)


def pt(obj, t, stream, location, fields, **tags):
    """A "jobs" point of object `obj` at t seconds in line protocol (nanosecond precision): the
    tags "stream" and "location" (None: no such tag) and any others, then the fields as given."""
    tags = {"objid": oid(obj), "stream": stream, "location": location, **tags}
    tag_text = "".join(f",{k}={v}" for k, v in sorted(tags.items()) if v is not None)
    return f"jobs{tag_text} {fields} {ns(t)}"


def size(n):
    return f"size={n}i,length=10i,codec=1i"


# The shapes: name -> (points, [(startTime, endTime)], retention hours of the object's last
# storage bucket or None for none).
SHAPES = {
    "camera": ([
        pt("camera", A, "0", "cloud", size(100), poolid="p1"),
        pt("camera", A, "0", "local", size(100)),  # the local copy of the same chunk
        pt("camera", A + 10, "1", "cloud", size(200), poolid="p1"),
        pt("camera", A + 20, "2", "local", size(300)),
        pt("camera", A + 30, "10", "cloud", size(400), poolid="p2"),
        pt("camera", A + 40, "20", "cloud", size(500), poolid="p2"),  # matches neither 2 nor 0
        pt("camera", A + 50, "3", "local", size(600)),
        pt("camera", A + 60, "-1", "cloud", size(700), poolid="p1"),  # never listed
        pt("camera", A + 70, "2", "cloud", size(-800), poolid="p1"),  # partial
        pt("camera", A + 80, "1", "local", size(0)),  # zero size, long ago
        pt("camera", A + 90, "0", "cloud", size(900), poolid="p1"),
        pt("camera", A + 3600, "0", "cloud", size(1), poolid="p1"),  # at the end of the range
    ], [(A, A + 3600), (A + 10, A + 60)], 72),
    "untagged": ([
        pt("untagged", A + 1, "0", None, size(10)),
        pt("untagged", A + 2, None, "cloud", size(20)),
        pt("untagged", A + 3, None, None, size(30)),
        pt("untagged", A + 4, "007", "local", size(40)),
        pt("untagged", A + 5, "x", "cloud", size(50)),
        pt("untagged", A + 6, "+2", "local", size(60)),
        pt("untagged", A + 7, "99999999999999999999", "local", size(70)),
    ], [(A, A + 60)], None),
    "sizeless": ([
        pt("sizeless", A + 1, "0", "cloud", "codec=2i,length=10i"),
        pt("sizeless", A + 2, "1", "local", "bitrate=5000i"),  # a field no report reads
        pt("sizeless", A + 3, "2", "local", "length=10i"),
        pt("sizeless", A + 4, "0", "cloud", size(5)),
    ], [(A, A + 60)], 24),
    "extras": ([
        pt("extras", A + 1, "0", "cloud", size(10) + ',note="a, b",ratio=0.5,Size=99i',
           camgroup="g1"),
        # Names that differ only in letter case are other columns.
        pt("extras", A + 2, None, "local", size(-20) + ',note="",ratio=1e3', Stream="2"),
        pt("extras", A + 3, "2", None, 'note="only",ratio=-2.25,Size=5i', Location="cloud"),
        pt("extras", A + 4, "10", "cloud", size(40), realmid=REALM, poolid="p3"),
    ], [(A, A + 60)], 24),
    "ties": ([
        # One second, one stream and location, several series: the order of ties.
        pt("ties", A + 5, "0", "cloud", size(20), poolid="b"),
        pt("ties", A + 5, "0", "cloud", size(30), poolid="a"),
        pt("ties", A + 5, "0", "cloud", size(-1), poolid="c"),
        pt("ties", A + 5, "0", "cloud", size(0)),
        pt("ties", A + 5, "0", "local", size(40), poolid="a"),
        # Within one second, series in the order of their fractions, not of their tags.
        pt("ties", f"{A + 7}.2", "1", "local", size(5), poolid="a"),
        pt("ties", f"{A + 7}.1", "1", "local", size(6), poolid="b"),
        pt("ties", A + 7, "1", "local", size(7), poolid="c"),
        pt("ties", A + 9, "10", "cloud", size(9), poolid="z"),
        pt("ties", A + 9, "10", "cloud", size(8), poolid="y"),
        pt("ties", A + 9, "2", "cloud", size(-3), poolid="y"),
        pt("ties", A + 9, "2", "cloud", size(-4), poolid="x"),
    ], [(A, A + 60)], 24),
    "subsecond": ([
        pt("subsecond", f"{A + 1}.999999999", "0", "cloud", size(1)),
        pt("subsecond", f"{A + 2}.000000001", "0", "cloud", size(2)),
        pt("subsecond", f"{A + 3}.5", "1", "local", size(3)),
        pt("subsecond", f"{A + 3}.999999999", "2", "cloud", size(-4)),
    ], [(A, A + 60), (A + 2, A + 4), (A + 1, A + 3)], 24),
    "pre1970": ([
        pt("pre1970", "-1.5", "0", "cloud", size(1)),
        pt("pre1970", "-1", "0", "local", size(2)),
        pt("pre1970", "-0.000000001", "1", "cloud", size(3)),
        pt("pre1970", f"{-400 * DAY}.25", "2", "local", size(-4)),
        pt("pre1970", "0.5", "10", "cloud", size(5)),
        pt("pre1970", -2000000000, "0", "cloud", size(6)),
    ], [(-100000000, 10), (-2, 0), (-3000000000, 1)], 12),
    "faroff": ([
        pt("faroff", -1500000000, "0", "cloud", size(1)),
        pt("faroff", 0, "1", "local", size(2)),
        pt("faroff", 1000000000, "2", "cloud", size(-3)),
        pt("faroff", 2000000000, "10", "local", size(4)),
        pt("faroff", 9000000000, "0", "cloud", size(5)),
    ], [(0, FAR), (-99999999999, FAR), (-99999999999, -99999999990), (FAR, 0),
        (2000000000, 1000000000), (FAR, FAR + 10)], 8760),
    "conflict": ([
        # "size" an integer in one week, a float in another and a text in a third.
        pt("conflict", B + 10 * DAY, "0", "cloud", size(7)),
        pt("conflict", B + 10 * DAY + 1, "1", "cloud", size(9007199254740993)),
        pt("conflict", B + 150 * DAY, "0", "cloud", "size=2.5,length=10i"),
        pt("conflict", B + 150 * DAY + 1, "0", "local", "size=3.0"),
        pt("conflict", B + 150 * DAY + 2, "2", "cloud", "size=-1.0"),
        pt("conflict", B + 300 * DAY, "0", "cloud", 'size="big",length=10i'),
        pt("conflict", B + 300 * DAY + 1, "1", "local", 'size="12"'),
    ], [(B, B + 400 * DAY), (B, B + 100 * DAY), (B + 100 * DAY, B + 400 * DAY),
        (B + 200 * DAY, B + 400 * DAY)], 24),
}

# Shapes asked through a service whose database does not exist in InfluxDB.
MISSING_DB_SHAPES = {"camera"}

# (time, stream, location, size): stored, and answered by the stand-in (see StandIn).
STAND_IN = [(C + 1, "0", "cloud", 10), (f"{C + 2}.5", "1", "local", -2), (C + 3, "10", "cloud", 30)]
STAND_IN_OBJ = oid("stand-in")
STAND_IN_POINTS = [(ns(t), {"location": loc, "objid": STAND_IN_OBJ, "size": n, "stream": s})
                   for t, s, loc, n in STAND_IN]


def seed_points(lines, db=DB):
    seed.write_jobs(lines, precision="ns", db=db)


def age_points(obj, now):
    """Chunks around `now`: zero-size ones 5 s old (listed) and an hour old (dropped), partial
    ones of any age."""
    return [
        pt(obj, now - 5, "0", "cloud", size(0)),
        pt(obj, now - 5, "1", "local", size(0)),
        pt(obj, now - 3600, "1", "cloud", size(0)),
        pt(obj, now - 10, "2", "local", size(-7)),
        pt(obj, now - 4000, "0", "local", size(-1)),
        pt(obj, now - 20, "10", "cloud", size(30)),
    ]


# ---------------------------------------------------------------- the reference


class Num(str):
    """A JSON number, kept as its text."""


def query_influx(port, db, q, params, extra=None):
    """The statement sent with the `extra` parameters, answered in JSON: (status, content type,
    body text). An "accept" member of `extra` goes as the Accept header instead; a MessagePack
    answer's body is given as its documents, decoded."""
    extra = dict(extra or {})
    headers = {"Accept": extra.pop("accept")} if "accept" in extra else {}
    form = urllib.parse.urlencode({"db": db, "params": json.dumps(params), "q": q,
                                   **extra}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/query", data=form, method="POST",
                                 headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            status, media, body = r.status, r.headers.get_content_type(), r.read()
    except urllib.error.HTTPError as e:
        status, media, body = e.code, e.headers.get_content_type(), e.read()
    if media != fakes.MSGPACK:
        return status, media, body.decode()
    import msgpack  # python3-msgpack

    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(body)
    return status, media, list(unpacker)


# InfluxDB refuses time literals outside its signed 64-bit nanoseconds, so the reports move a
# bound beyond them to these whole seconds; no point lies further out.
LIMIT = 9223372036


def statement(obj, start, end, streams, location):
    """The job query's statement and its parameters."""
    bounds = [rfc3339(min(max(t, -LIMIT), LIMIT)) for t in (start, end)]
    q = (f"SELECT * FROM \"jobs\" WHERE time >= '{bounds[0]}' AND time < '{bounds[1]}'"
         f" AND \"objid\" = $objid")
    params = {"objid": obj}
    if location:
        q += ' AND "location" = $location'
        params["location"] = location
    if len(streams) == 1:
        q += ' AND "stream" = $stream'
        params["stream"] = streams[0]
    elif streams:
        q += ' AND "stream" =~ /^(' + "|".join(streams) + ")$/"
    return q, params


INT64 = (-(1 << 63), (1 << 63) - 1)
RFC3339_RE = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:[.,]\d+)?"
                        r"(?:Z|([+-])(\d\d):(\d\d))\Z")


def decimal_int(text, clamp):
    """A sign and decimal digits; out of range: the nearest limit when clamp, else 0."""
    if not re.fullmatch(r"[+-]?[0-9]+", text):
        return 0
    v = int(text)
    if INT64[0] <= v <= INT64[1]:
        return v
    return min(max(v, INT64[0]), INT64[1]) if clamp else 0


def cell_int(cell):
    if isinstance(cell, Num):
        return decimal_int(cell, clamp=True) if re.fullmatch(r"-?[0-9]+", cell) else 0
    if isinstance(cell, str):
        return decimal_int(cell, clamp=False)
    return 0


def cell_time(cell):
    m = RFC3339_RE.match(cell) if type(cell) is str else None
    if not m:
        return 0
    y, mo, d, h, mi, s = (int(x) for x in m.groups()[:6])
    offset = 0 if m.group(7) is None else (int(m.group(8)) * 60 + int(m.group(9))) * 60
    return calendar.timegm((y, mo, d, h, mi, s)) - (offset if m.group(7) == "+" else -offset)


def decode_jobs(answer):
    """The chunks of an answer, in its order: dicts of objid, stream, time, size, location."""
    jobs = []
    for result in answer.get("results") or []:
        for series in (result or {}).get("series") or []:
            columns = series.get("columns") or []
            for row in series.get("values") or []:
                assert len(row) == len(columns), row
                job = {"objid": "", "stream": 0, "time": 0, "size": 0, "location": ""}
                for name, cell in zip(columns, row):
                    text = cell if type(cell) is str else ""
                    if name in ("objid", "location"):
                        job[name] = text
                    elif name == "stream":
                        job[name] = decimal_int(text, clamp=True)
                    elif name == "time":
                        job[name] = cell_time(cell)
                    elif name == "size":
                        job[name] = cell_int(cell)
                jobs.append(job)
    return jobs


def folded_error(answer):
    """The error text of an answer: the top-level one, else that of the first statement."""
    if answer.get("error"):
        return answer["error"]
    for result in answer.get("results") or []:
        if (result or {}).get("error"):
            return result["error"]
    return None


def enc(v):
    """JSON as the reports write it: maps by key bytes, a (ts, size) pair as a chunk."""
    if isinstance(v, dict):
        return "{" + ",".join(f"{reports.json_string(k)}:{enc(v[k])}"
                              for k in sorted(v, key=str.encode)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(enc(x) for x in v) + "]"
    if isinstance(v, tuple):
        return f'{{"ts":{v[0]},"size":{v[1]}}}'
    return reports.json_string(v) if isinstance(v, str) else str(v)


def coverage_streams(text):
    ids = text.replace("[", "").replace("]", "").split(",") if text else []
    return [s for s in ids if s in STD]


def coverage_body(obj, jobs, streams, ttl, now):
    complete, partial = {}, {}
    for j in jobs:
        if j["stream"] < 0 or j["objid"] != obj or (j["size"] == 0 and now - j["time"] > 60):
            continue
        (partial if j["size"] < 0 else complete).setdefault(str(j["stream"]), []).append(j["time"])
    for s in STD:
        if not streams or s in streams:
            complete.setdefault(s, [])
            partial.setdefault(s, [])
    ttl_map = {} if ttl is None else {obj: ttl}
    return (f'{{"error":"","code":200,"coverage":{enc({obj: complete})},'
            f'"ttl_hours":{enc(ttl_map)},"partial_coverage":{enc({obj: partial})}}}')


def coveragex_body(obj, jobs, stream, location):
    cov = {}
    for s in STD:
        if stream in ("-1", s):
            cov[s] = {loc: [] for loc in LOCATIONS if location in ("", loc)}
    for j in jobs:
        if j["stream"] < 0 or j["objid"] != obj:
            continue
        cov.setdefault(str(j["stream"]), {}).setdefault(j["location"], []).append(
            (j["time"], j["size"]))
    for locations in cov.values():
        for chunks in locations.values():
            chunks.sort(key=lambda c: c[0])  # stable: ties keep the answer's order
    return f'{{"error":"","code":200,"objid":{enc(obj)},"coverage":{enc(cov)}}}'


def reference(report, obj, start, end, extra, ttl, port, db):
    """What `report` must answer: ("ok", body builder of the current time) or ("error",
    message), or ("undecodable", None) for an answer that is not JSON."""
    args = {k: v[0] for k, v in urllib.parse.parse_qs(extra.lstrip("&")).items()}
    location = args.get("location", "")
    if report == "coverage":
        streams = coverage_streams(args.get("streams", ""))
    else:
        stream = args.get("streamNumber") or "-1"
        streams = [] if stream == "-1" else [stream]
    status, media, text = query_influx(port, db, *statement(obj, start, end, streams, location))
    assert media == "application/json", (status, media, text)
    try:
        answer = json.loads(text, parse_int=Num, parse_float=Num)
    except ValueError:
        return "undecodable", None
    error = folded_error(answer)
    if error:
        return "error", f"query failed: {error}"
    assert status == 200, (status, text)
    jobs = decode_jobs(answer)
    if report == "coverage":
        return "ok", lambda now: coverage_body(obj, jobs, streams, ttl, now)
    return "ok", lambda now: coveragex_body(obj, jobs, stream, location)


def error_message(a):
    """The store error a 500 of a report carries; checks the envelope and the access line."""
    assert a.status == 500, a
    body = json.loads(a.body)
    assert list(body) == ["code", "debug", "error"], a.body
    assert (body["code"], body["error"]) == (11031, DB_MESSAGE), a
    message = body["debug"]["message"]
    assert a.errors == [f"Error #01: {message}"], a
    return message


def mismatch(t, report, obj, start, end, extra, ttl, port=None, db=DB):
    """Asks the service and the reference; None when they agree, else a description."""
    port = port or freeze.influx_port()
    query = f"obj={obj}&startTime={start}&endTime={end}{extra}"
    before = time.time()
    a = reports.ask_report(t, report, query, headers=INTERNAL)
    after = time.time()
    kind, want = reference(report, obj, start, end, extra, ttl, port, db)
    if kind == "ok":
        body = want(after)
        # The age rule must not see another second between the two instants.
        assert body == want(before), f"{query}: the request took {after - before:.1f} s"
        got = (a.status, a.body.decode())
        return None if got == (200, body) else f"{report}?{query}\n got  {got}\n want {body}"
    if a.status != 500:
        return f"{report}?{query}\n got  {a}\n want 500 ({kind}: {want})"
    message = error_message(a)
    if kind == "undecodable":
        # The service asks for MessagePack, and the stand-in answers in the form asked for.
        want = "execute influxdb query: unable to decode msgpack: received status code 200 err: "
        return None if message.startswith(want) else f"{report}?{query}: {message!r}"
    return None if message == want else f"{report}?{query}: {message!r}, want {want!r}"


def ask_all(t, obj, bounds, ttl, reports, **kw):
    """Every report of `reports` over every range and filter; the mismatches."""
    out = []
    for report in reports:
        for start, end in bounds:
            for extra in COVERAGE_FILTERS if report == "coverage" else COVERAGEX_FILTERS:
                out.append(mismatch(t, report, obj, start, end, extra, ttl, **kw))
    return [m for m in out if m]


# ---------------------------------------------------------------- fixtures


def influx_admin(q):
    status, _, text = query_influx(freeze.influx_port(), "", q, {})
    assert status == 200 and "error" not in text, (q, status, text)


def bucket_attrs(ttl):
    if ttl is None:
        return {}
    buckets = [{"bucket": "b0", "poolid": "p1", "ttlHrs": "1", "assigned": 1},
               {"bucket": "b1", "poolid": "p1", "ttlHrs": str(ttl), "assigned": 1}]
    return {"STORAGE_BUCKETS": json.dumps(buckets)}


@pytest.fixture(scope="module")
def data(stores):
    for db in (DB, STAND_IN_DB):
        influx_admin(f'CREATE DATABASE "{db}"')
    seed.remove_objects(PREFIX)
    try:
        objects = [(oid(name), REALM, "camera", bucket_attrs(ttl))
                   for name, (_, _, ttl) in SHAPES.items()]
        objects += [(oid(f"age-{r}"), REALM, "camera", bucket_attrs(2))
                    for r in ("coverage", "coveragex")]
        seed.add_objects(objects)
        seed_points([line for points, _, _ in SHAPES.values() for line in points])
        seed_points([pt("stand-in", t, st, loc, f"size={n}i") for t, st, loc, n in STAND_IN],
                    db=STAND_IN_DB)
        yield
    finally:
        seed.remove_objects(PREFIX)
        for db in (DB, STAND_IN_DB):
            influx_admin(f'DROP DATABASE "{db}"')


@pytest.fixture(scope="module")
def svc_missing_db(data, tmp_path_factory, tarn_bin):
    with processes.serving(tmp_path_factory.mktemp("raw-missing-db"),
                           {"MARIGOLD_LOGIN_HEADER": LOGIN,
                            "INFLUX_INFLUXDB_DBNAME": MISSING_DB}) as t:
        yield t
        t.assert_no_sanitizer_report()


# ---------------------------------------------------------------- the shapes


@pytest.mark.parametrize("report", ["coverage", "coveragex"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_report_is_the_raw_answer(svc, shape, report):
    _, bounds, ttl = SHAPES[shape]
    assert ask_all(svc, oid(shape), bounds, ttl, [report]) == []


@pytest.mark.parametrize("report", ["coverage", "coveragex"])
def test_zero_size_chunks_by_age(svc, report):
    """Written 5 s and an hour ago and asked at once: only the recent zero-size chunks are listed
    by the coverage report; the extended one lists them all."""
    obj = oid(f"age-{report}")
    now = time.time()
    seed_points(age_points(f"age-{report}", now))
    start, end = int(now) - 7200, int(now) + 3600
    assert ask_all(svc, obj, [(start, end)], 2, [report]) == []
    # The reference does tell the two ages apart.
    kind, want = reference("coverage", obj, start, end, "&streams=[0,1]", 2,
                           freeze.influx_port(), DB)
    assert kind == "ok" and json.loads(want(time.time()))["coverage"][obj] == {
        "0": [int(now - 5)], "1": [int(now - 5)]}


@pytest.mark.parametrize("shape", sorted(MISSING_DB_SHAPES))
def test_missing_database(svc_missing_db, shape):
    _, bounds, ttl = SHAPES[shape]
    assert ask_all(svc_missing_db, oid(shape), bounds, ttl, ["coverage", "coveragex"],
                   db=MISSING_DB) == []
    # Both reports failed, with InfluxDB's own text.
    a = reports.ask_report(svc_missing_db, "coveragex", f"obj={oid(shape)}&startTime=0&endTime=1",
                           headers=INTERNAL)
    assert error_message(a) == f"query failed: database not found: {MISSING_DB}"


# ---------------------------------------------------------------- errors in mid-answer


STAND_IN_ERROR = "max-select-point limit exceeed: (3/2)"
@pytest.fixture(scope="module")
def stand_in():
    answers = StandIn(STAND_IN_POINTS, STAND_IN_ERROR)
    with fakes.FakeInflux([(204, "")], answer=answers) as server:
        answers.port = server.port
        answers.requests = server.requests
        yield answers


@pytest.fixture(scope="module")
def svc_stand_in(stand_in, stores, tmp_path_factory, tarn_bin):
    with processes.serving_against(tmp_path_factory.mktemp("raw-stand-in"), stand_in.port,
                                   {"MARIGOLD_LOGIN_HEADER": LOGIN}) as t:
        yield t


STAND_IN_FORMS = [{}, {"chunked": "true"}, {"chunked": "true", "chunk_size": "2"},
                  {"chunked": "true", "chunk_size": "1", "epoch": "ns"}, {"epoch": "ns"},
                  {"chunked": "true", "chunk_size": "2", "epoch": "ns", "accept": fakes.MSGPACK},
                  {"epoch": "ns", "accept": fakes.MSGPACK}]


def test_stand_in_answers_as_influxdb_does(data, stand_in):
    """The stand-in's rows are the points the data fixture stores in a database of their own (the
    columns of "*" are every tag key of the measurement and every field key of the time range):
    in every form of request, it answers byte for byte what InfluxDB answers."""
    stand_in.mode = "rows"
    q, params = statement(STAND_IN_OBJ, C, C + 60, [], "")
    for form in STAND_IN_FORMS:
        real = query_influx(freeze.influx_port(), STAND_IN_DB, q, params, form)
        assert query_influx(stand_in.port, STAND_IN_DB, q, params, form) == real, form
        documents = len(real[2]) if "accept" in form else real[2].count("\n")
        assert documents == (2 if form.get("chunk_size") == "2" else
                             3 if form.get("chunk_size") == "1" else 1), real


@pytest.mark.parametrize("mode", ["error", "cut"])
def test_failure_after_rows(svc_stand_in, stand_in, mode):
    """An error after rows fails both reports with that error, as the answer not chunked
    carries only the error; an answer cut short after valid rows fails them too, never lists
    those rows."""
    stand_in.mode = mode
    asked = len(stand_in.requests)
    assert ask_all(svc_stand_in, STAND_IN_OBJ, [(C, C + 60)], None, ["coverage", "coveragex"],
                   port=stand_in.port, db="tarn_db") == []
    # The seven requests of the service reached the stand-in, beside the reference's own seven.
    assert len([r for r in stand_in.requests[asked:] if r["method"] == "POST"]) == 14
    kind, want = reference("coveragex", STAND_IN_OBJ, C, C + 60, "", None, stand_in.port,
                           "tarn_db")
    assert (kind, want) == (("error", f"query failed: {STAND_IN_ERROR}") if mode == "error"
                            else ("undecodable", None))
