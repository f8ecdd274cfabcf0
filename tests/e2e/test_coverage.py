"""The two coverage reports: the chunks they list by stream (and by location), the retention hours
of the last storage bucket, the age rule for zero-size chunks, their parameter and realm checks,
and their answer while InfluxDB is down.

The InfluxDB outage stops the shared InfluxDB; it sits at the end of this module."""

import copy
import json
import time

import pytest

import reports
import seed
import waiting
from constants import (DB_MESSAGE, FORBIDDEN, INTERNAL, RUN_ID as U, STANDARD_STREAMS as STD,
                       UNAUTHORIZED)

REALM = f"cov-realm-{U}"
OTHER = f"cov-other-{U}"
PREFIX = f"cov{U}-"

T0 = 1700000000  # start of most requests
T1 = T0 + 3600  # end of most requests (exclusive)


def bucket(ttl, name="b"):
    return {"bucket": name, "poolid": "pool-1", "ttlHrs": ttl, "assigned": 1}


def buckets(*ttls):
    return json.dumps([bucket(t, f"b{i}") for i, t in enumerate(ttls)])


OBJECTS = [
    # (object, realm, type, attributes)
    ("cam", REALM, "camera", {"STORAGE_BUCKETS": buckets("24", "72")}),
    ("shape", REALM, "camera", {"STORAGE_BUCKETS": buckets("72")}),
    ("fresh", REALM, "camera", {"STORAGE_BUCKETS": buckets("1")}),
    ("xshape", REALM, "camera", {}),
    ("xsort", REALM, "camera", {}),
    ("empty", REALM, "camera", {"STORAGE_BUCKETS": buckets("5")}),
    ("nobuckets", REALM, "camera", {"NAME": "roof"}),
    ("nullbuckets", REALM, "camera", {"STORAGE_BUCKETS": "null"}),
    ("nolist", REALM, "camera", {"STORAGE_BUCKETS": "[]"}),
    ("notcamera", REALM, "audio", {"STORAGE_BUCKETS": buckets("5")}),
    ("signed", REALM, "camera", {"STORAGE_BUCKETS": buckets("x", "+12")}),
    ("negative", REALM, "camera", {"STORAGE_BUCKETS": buckets("-5")}),
    ("badttl", REALM, "camera", {"STORAGE_BUCKETS": buckets("24", "abc")}),
    ("emptyttl", REALM, "camera", {"STORAGE_BUCKETS": buckets("24", "")}),
    ("hugettl", REALM, "camera", {"STORAGE_BUCKETS": buckets("9223372036854775808")}),
    ("badjson", REALM, "camera", {"STORAGE_BUCKETS": '{"ttlHrs":"1"}'}),
    ("othercam", OTHER, "camera", {"STORAGE_BUCKETS": buckets("48")}),
    ("otherbad", OTHER, "camera", {"STORAGE_BUCKETS": buckets("abc")}),
]


def oid(name):
    return PREFIX + name


# The chunks of "cam": (start, stream tag, size, location). Distinct start times, so no point
# replaces another.
CAM_JOBS = [
    (T0 - 1, "0", 1, "cloud"),  # before the range
    (T0 + 10, "0", 100, "cloud"),
    (T0 + 20, "0", 200, "local"),
    (T0 + 30, "1", -1, "local"),  # partial
    (T0 + 40, "20", 5, "cloud"),  # not stream 2, nor 0
    (T0 + 50, "2", 7, "local"),
    (T0 + 60, "-1", 9, "cloud"),  # negative stream: never listed
    (T0 + 70, "3", 1, "cloud"),
    (T0 + 80, "10", 0, "cloud"),  # zero size, long ago
    (T0 + 90, "10", -2, "cloud"),  # partial
    (T1, "0", 1, "cloud"),  # at the end: outside the range
]

XSHAPE_JOBS = [(T0 + 5, "1", 4096, "cloud"), (T0 + 9, "1", 1048576, "cloud")]


def enc(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


def coverage_body(obj, complete=None, partial=None, ttl=None, std=STD):
    """The exact coverage answer: lists of complete and partial start times by stream key, the
    standard streams pre-created, the retention hours (None: none)."""
    complete, partial = dict(complete or {}), dict(partial or {})
    for s in std:
        complete.setdefault(s, [])
        partial.setdefault(s, [])
    ttl_map = {} if ttl is None else {obj: ttl}
    return (f'{{"error":"","code":200,"coverage":{enc({obj: complete})},'
            f'"ttl_hours":{enc(ttl_map)},"partial_coverage":{enc({obj: partial})}}}').encode()


def enc_x(v):
    """JSON as the extended report writes it: maps by key, a (ts, size) pair as a chunk."""
    if isinstance(v, dict):
        return "{" + ",".join(f"{enc(k)}:{enc_x(v[k])}" for k in sorted(v, key=str.encode)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(enc_x(x) for x in v) + "]"
    if isinstance(v, tuple):
        return f'{{"ts":{v[0]},"size":{v[1]}}}'
    return enc(v)


def coveragex_body(obj, coverage):
    """The exact extended answer; coverage: stream -> location -> [(ts, size)]."""
    return f'{{"error":"","code":200,"objid":{enc(obj)},"coverage":{enc_x(coverage)}}}'.encode()


def prefilled(streams=STD, locations=("cloud", "local")):
    return {s: {loc: [] for loc in locations} for s in streams}


@pytest.fixture(scope="module")
def data(stores):
    seed.remove_objects(PREFIX)
    seed.add_objects([(oid(o), realm, typ, attrs) for o, realm, typ, attrs in OBJECTS])
    lines = [seed.job_line(oid("cam"), ts, s, size, loc) for ts, s, size, loc in CAM_JOBS]
    lines += [seed.job_line(oid("shape"), T0 + 1, "0", 10),
              seed.job_line(oid("shape"), T0 + 2, "0", 20),
              seed.job_line(oid("shape"), T0 + 3, "1", -1)]
    lines += [seed.job_line(oid("xshape"), ts, s, size, loc) for ts, s, size, loc in XSHAPE_JOBS]
    lines += [seed.job_line(oid("othercam"), T0 + 1, "0", 10)]
    seed.write_jobs(lines)
    yield
    seed.drop_jobs([oid(o) for o, _, _, _ in OBJECTS])
    seed.remove_objects(PREFIX)


ask = reports.ask_report


def cov(t, obj, extra="", start=T0, end=T1, **kw):
    kw.setdefault("headers", INTERNAL)
    return ask(t, "coverage", f"obj={obj}&startTime={start}&endTime={end}{extra}", **kw)


def covx(t, obj, extra="", start=T0, end=T1, **kw):
    kw.setdefault("headers", INTERNAL)
    return ask(t, "coveragex", f"obj={obj}&startTime={start}&endTime={end}{extra}", **kw)


# ---------------------------------------------------------------- coverage


def test_coverage_worked_shape(svc, sid):
    a = cov(svc, oid("shape"), session_id=sid, headers={})
    obj = oid("shape")
    assert (a.status, a.body) == (200, coverage_body(obj, {"0": [T0 + 1, T0 + 2]},
                                                     {"1": [T0 + 3]}, 72)), a
    assert a.errors == []


CAM_ALL_COMPLETE = {"0": [T0 + 10, T0 + 20], "2": [T0 + 50], "20": [T0 + 40], "3": [T0 + 70]}
CAM_ALL_PARTIAL = {"1": [T0 + 30], "10": [T0 + 90]}

STREAM_CASES = [
    # (case, extra query, bounds, complete, partial, standard streams carried)
    ("no-list", "", (T0, T1), CAM_ALL_COMPLETE, CAM_ALL_PARTIAL, STD),
    ("minus-one", "&streams=-1", (T0, T1), CAM_ALL_COMPLETE, CAM_ALL_PARTIAL, STD),
    ("brackets-only", "&streams=[]", (T0, T1), CAM_ALL_COMPLETE, CAM_ALL_PARTIAL, STD),
    ("letters", "&streams=abc", (T0, T1), CAM_ALL_COMPLETE, CAM_ALL_PARTIAL, STD),
    ("unknown-ids", "&streams=[3,20]", (T0, T1), CAM_ALL_COMPLETE, CAM_ALL_PARTIAL, STD),
    ("zero-and-two", "&streams=[0,2]", (T0, T1), {"0": [T0 + 10, T0 + 20], "2": [T0 + 50]}, {},
     ["0", "2"]),
    ("two-alone", "&streams=2", (T0, T1), {"2": [T0 + 50]}, {}, ["2"]),
    ("blank-drops-the-second", "&streams=0,%201", (T0, T1), {"0": [T0 + 10, T0 + 20]}, {}, ["0"]),
    ("duplicates", "&streams=[1,1]", (T0, T1), {}, {"1": [T0 + 30]}, ["1"]),
    ("ten", "&streams=10", (T0, T1), {}, {"10": [T0 + 90]}, ["10"]),
    ("cloud", "&location=cloud", (T0, T1), {"0": [T0 + 10], "20": [T0 + 40], "3": [T0 + 70]},
     {"10": [T0 + 90]}, STD),
    ("local-two-streams", "&location=local&streams=[0,1]", (T0, T1), {"0": [T0 + 20]},
     {"1": [T0 + 30]}, ["0", "1"]),
    ("bounds", "", (T0 + 10, T0 + 20), {"0": [T0 + 10]}, {}, STD),
    ("fractions-truncate", "", (f"{T0 + 10}.9", f"{T0 + 20}.9"), {"0": [T0 + 10]}, {}, STD),
    ("equal-bounds", "", (T0 + 10, T0 + 10), {}, {}, STD),
    ("end-before-start", "", (T1, T0), {}, {}, STD),
]


@pytest.mark.parametrize("extra, bounds, complete, partial, std", [c[1:] for c in STREAM_CASES],
                         ids=[c[0] for c in STREAM_CASES])
def test_coverage_streams_locations_and_bounds(svc, extra, bounds, complete, partial, std):
    obj = oid("cam")
    a = cov(svc, obj, extra, *bounds)
    assert (a.status, a.body) == (200, coverage_body(obj, complete, partial, 72, std)), a


def test_coverage_zero_size_age_rule(svc, sid):
    obj = oid("fresh")
    now = int(time.time())
    seed.write_jobs([
        seed.job_line(obj, now - 30, "0", 0),  # zero size, recent: complete
        seed.job_line(obj, now - 61, "1", 0),  # zero size, too old: not listed
        seed.job_line(obj, now - 3000, "0", 0),  # zero size, long ago: not listed
        seed.job_line(obj, now + 600, "0", 0),  # zero size, in the future: complete
        seed.job_line(obj, now - 61, "2", -1),  # negative size: partial at any age
        seed.job_line(obj, now - 90, "1", 5),  # positive size: complete at any age
    ])
    a = cov(svc, obj, start=now - 4000, end=now + 4000, session_id=sid, headers={})
    assert (a.status, a.body) == (200, coverage_body(
        obj, {"0": [now - 30, now + 600], "1": [now - 90]}, {"2": [now - 61]}, 1)), a
    # The extended report drops nothing for its age.
    x = covx(svc, obj, start=now - 4000, end=now + 4000)
    want = prefilled()
    want["0"]["cloud"] = [(now - 3000, 0), (now - 30, 0), (now + 600, 0)]
    want["1"]["cloud"] = [(now - 90, 5), (now - 61, 0)]
    want["2"]["cloud"] = [(now - 61, -1)]
    assert (x.status, x.body) == (200, coveragex_body(obj, want)), x


RETENTION = [
    # (object, hours or None for an empty ttl_hours)
    ("empty", 5),
    ("nobuckets", None),
    ("nullbuckets", None),
    ("nolist", None),
    ("notcamera", None),
    ("signed", 12),  # only the last bucket counts, "+" included
    ("negative", -5),
]


@pytest.mark.parametrize("name, hours", RETENTION, ids=[r[0] for r in RETENTION])
def test_coverage_retention_of_the_last_bucket(svc, name, hours):
    a = cov(svc, oid(name))
    assert (a.status, a.body) == (200, coverage_body(oid(name), ttl=hours)), a


BAD_RETENTION = [
    # (object, the whole debug message of a conversion error, or the start of a store error's)
    ("badttl", 'ttlHrs "abc" is not a decimal integer'),
    ("emptyttl", 'ttlHrs "" is not a decimal integer'),
    ("hugettl", 'ttlHrs "9223372036854775808" is out of the 64-bit range'),
    ("badjson", "get storage buckets: "),
]


@pytest.mark.parametrize("name, message", BAD_RETENTION, ids=[r[0] for r in BAD_RETENTION])
def test_coverage_unreadable_retention_answers_500(svc, name, message):
    a = cov(svc, oid(name))
    assert a.status == 500, a
    body = json.loads(a.body)
    assert list(body) == ["code", "debug", "error"], a.body
    assert (body["code"], body["error"]) == (11031, DB_MESSAGE), a
    if message.startswith("ttlHrs"):
        # The conversion error as it is, with no context and no stack: both members are its text.
        assert body["debug"] == {"message": message, "stack": message}, body
    else:
        assert body["debug"]["message"].startswith(message), body
    assert a.errors == [f"Error #01: {body['debug']['message']}"]


# ---------------------------------------------------------------- extended coverage


def test_coveragex_worked_shape(svc, sid):
    obj = oid("xshape")
    a = covx(svc, obj, session_id=sid, headers={})
    want = prefilled()
    want["1"]["cloud"] = [(T0 + 5, 4096), (T0 + 9, 1048576)]
    assert (a.status, a.body) == (200, coveragex_body(obj, want)), a
    assert a.errors == []


def cam_x(streams=None, location=None):
    """What the extended report lists of "cam" over [T0, T1)."""
    out = {}
    for ts, s, size, loc in CAM_JOBS:
        if not T0 <= ts < T1 or s.startswith("-"):
            continue
        if (streams is not None and s not in streams) or (location and loc != location):
            continue
        out.setdefault(s, {}).setdefault(loc, []).append((ts, size))
    return out


def merged(base, extra):
    out = copy.deepcopy(base)
    for s, locs in extra.items():
        for loc, chunks in locs.items():
            out.setdefault(s, {}).setdefault(loc, []).extend(chunks)
    return out


X_CASES = [
    # (case, extra query, expected coverage)
    ("all", "", merged(prefilled(), cam_x())),
    ("minus-one", "&streamNumber=-1", merged(prefilled(), cam_x())),
    ("cloud", "&location=cloud", merged(prefilled(locations=["cloud"]), cam_x(location="cloud"))),
    ("two-local", "&streamNumber=2&location=local", {"2": {"local": [(T0 + 50, 7)]}}),
    ("ten", "&streamNumber=10", merged(prefilled(["10"]), cam_x(["10"]))),
    ("twenty", "&streamNumber=20", cam_x(["20"])),
    ("three-local", "&streamNumber=3&location=local", {}),
    ("letters", "&streamNumber=abc", {}),
]


@pytest.mark.parametrize("extra, want", [c[1:] for c in X_CASES], ids=[c[0] for c in X_CASES])
def test_coveragex_streams_and_locations(svc, extra, want):
    a = covx(svc, oid("cam"), extra)
    assert (a.status, a.body) == (200, coveragex_body(oid("cam"), want)), a


def test_coveragex_prefill_without_jobs(svc):
    a = covx(svc, oid("empty"), "&streamNumber=2&location=local")
    assert (a.status, a.body) == (200, coveragex_body(oid("empty"), {"2": {"local": []}})), a
    a = covx(svc, oid("empty"), "&streamNumber=3")
    assert (a.status, a.body) == (200, coveragex_body(oid("empty"), {})), a


def test_coveragex_lists_ascend_across_series(svc):
    """Points of one stream and location spread over several series (other pool and realm
    tags) and written out of time order come back in ascending time in one list; other
    locations, the empty one of a point without a location included, get lists of their own."""
    obj = oid("xsort")
    times = [T0 + d for d in (50, 10, 40, 20, 30, 60)]
    lines = [seed.job_line(obj, ts, "1", i, "cloud", poolid=f"pool-{i % 3}",
                           realmid=f"r-{i % 2}") for i, ts in enumerate(times)]
    lines += [seed.job_line(obj, T0 + 15, "1", 3, "nas"),
              seed.job_line(obj, T0 + 5, "1", 2, "nas", poolid="other"),
              seed.job_line(obj, T0 + 7, "1", 1, location=None)]  # a point without a location
    seed.write_jobs(lines)
    a = covx(svc, obj)
    want = prefilled()
    want["1"]["cloud"] = sorted((ts, i) for i, ts in enumerate(times))
    want["1"]["nas"] = [(T0 + 5, 2), (T0 + 15, 3)]
    want["1"][""] = [(T0 + 7, 1)]
    assert (a.status, a.body) == (200, coveragex_body(obj, want)), a


# ---------------------------------------------------------------- refusals, in their order


def params_body(name):
    return f'{{"debug":null,"error":"Missing/invalid request params: {name}"}}'.encode()


REFUSALS = [
    # (case, query, status, named parameter or None, debug expected)
    ("no-obj", "startTime=abc&location=Cloud", 400, "objid", False),
    ("empty-obj", "obj=&startTime=1&endTime=2", 400, "objid", False),
    ("no-times", "obj={cam}&location=Cloud", 400, "startTime", True),
    ("bad-start", "obj={cam}&startTime=abc&endTime=abc", 400, "startTime", True),
    ("empty-start", "obj={cam}&startTime=&endTime=2", 400, "startTime", True),
    ("no-end", "obj={cam}&startTime=1&location=Cloud", 400, "endTime", True),
    ("bad-end", "obj={cam}&startTime=1&endTime=2x", 400, "endTime", True),
    ("location-case", "obj={cam}&startTime=1&endTime=2&location=Cloud", 400, "location", False),
    ("location-blank", "obj={cam}&startTime=1&endTime=2&location=cloud%20", 400, "location",
     False),
    ("location-other", "obj={othercam}&startTime=1&endTime=2&location=remote", 400, "location",
     False),
    ("other-realm", "obj={otherbad}&startTime=1&endTime=2&location=local", 403, None, False),
    ("unknown-object", "obj={ghost}&startTime=1&endTime=2", 403, None, False),
]


@pytest.mark.parametrize("path", ["coverage", "coveragex"])
@pytest.mark.parametrize("query, status, name, debug", [c[1:] for c in REFUSALS],
                         ids=[c[0] for c in REFUSALS])
def test_refusals_in_order(svc, sid, path, query, status, name, debug):
    q = query.format(cam=oid("cam"), othercam=oid("othercam"), otherbad=oid("otherbad"),
                     ghost=oid("ghost"))
    a = ask(svc, path, q, sid)
    assert a.status == status, a
    if status == 403:
        assert a.body == FORBIDDEN, a
        assert len(a.errors) == 1 and a.errors[0].startswith("Error #01: "), a
        return
    if not debug:
        assert a.body == params_body(name), a
        assert a.errors == []
        return
    body = json.loads(a.body)
    assert list(body) == ["debug", "error"], a.body
    assert body["error"] == f"Missing/invalid request params: {name}"
    assert body["debug"]["message"].startswith("parse timestamp string: "), body
    assert a.errors == [f"Error #01: {body['debug']['message']}"]


@pytest.mark.parametrize("path", ["coverage", "coveragex"])
def test_no_session_comes_first(svc, path):
    a = ask(svc, path, "startTime=abc")
    assert (a.status, a.body) == (401, UNAUTHORIZED), a
    assert a.errors == ["Error #01: empty session object"]


@pytest.mark.parametrize("path", ["coverage", "coveragex"])
def test_realm_checks(svc, sid, path):
    other, ghost = oid("othercam"), oid("ghost")
    # A cookie session sees its own realm only.
    a = ask(svc, path, f"obj={other}&startTime={T0}&endTime={T1}", sid)
    assert (a.status, a.body) == (403, FORBIDDEN), a
    assert a.errors == [f"Error #01: object realm {OTHER} doesn't match request realm {REALM}"]
    a = ask(svc, path, f"obj={ghost}&startTime={T0}&endTime={T1}", sid)
    assert (a.status, a.body) == (403, FORBIDDEN), a
    assert a.errors == [f"Error #01: get realm for objid {ghost}: Object ID={ghost} not found"]
    # An internal session sees any realm, whatever realm its header names.
    for headers in (INTERNAL, {**INTERNAL, "X-realmid": REALM}):
        a = ask(svc, path, f"obj={other}&startTime={T0}&endTime={T1}", headers=headers)
        assert a.status == 200, a
        if path == "coverage":
            assert a.body == coverage_body(other, {"0": [T0 + 1]}, ttl=48), a
        else:
            want = prefilled()
            want["0"]["cloud"] = [(T0 + 1, 10)]
            assert a.body == coveragex_body(other, want), a
    # The realm check comes before the storage buckets: a bad bucket of another realm is 403.
    a = ask(svc, path, f"obj={oid('otherbad')}&startTime={T0}&endTime={T1}", sid)
    assert a.status == 403, a


def test_unknown_object_for_internal_session(svc):
    ghost = oid("ghost")
    assert cov(svc, ghost).body == coverage_body(ghost)
    assert covx(svc, ghost).body == coveragex_body(ghost, prefilled())


# ---------------------------------------------------------------- InfluxDB outage (keep last)


def test_influx_outage_answers_500_and_recovers(svc, store_control):
    obj = oid("shape")
    ok = {"coverage": coverage_body(obj, {"0": [T0 + 1, T0 + 2]}, {"1": [T0 + 3]}, 72),
          "coveragex": coveragex_body(obj, merged(prefilled(), {"0": {"cloud": [(T0 + 1, 10),
                                                                                (T0 + 2, 20)]},
                                                                "1": {"cloud": [(T0 + 3, -1)]}}))}
    for path in ok:
        a = ask(svc, path, f"obj={obj}&startTime={T0}&endTime={T1}", headers=INTERNAL)
        assert (a.status, a.body) == (200, ok[path]), a
    store_control.stop("influx")
    try:
        for path in ok:
            a = ask(svc, path, f"obj={obj}&startTime={T0}&endTime={T1}", headers=INTERNAL)
            assert a.status == 500, a
            body = json.loads(a.body)
            assert list(body) == ["code", "debug", "error"], a.body
            assert (body["code"], body["error"]) == (11031, DB_MESSAGE), a
            message = body["debug"]["message"]
            assert message.startswith("execute influxdb query: "), message
            assert a.errors == [f"Error #01: {message}"]
    finally:
        store_control.start("influx")
    for path in ok:
        def recovered():
            a = ask(svc, path, f"obj={obj}&startTime={T0}&endTime={T1}", headers=INTERNAL)
            return (a.status, a.body) == (200, ok[path])
        waiting.wait_until(recovered, 60, f"/{path} to recover", interval=0.5)
