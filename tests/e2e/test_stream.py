"""The bandwidth usage report: what it sums around the time bounds, its parameter checks, the
realm check, and its answers while a store is down.

The store outages stop the shared PostgreSQL and Redis; they sit at the end of this module and
start both again before it ends, so that the modules after it find healthy stores."""

import json
import uuid
from urllib.parse import quote

import pytest

import logs
import processes
import reports
import seed
import waiting
from constants import (DB_MESSAGE, EMPTY_REPORT, FORBIDDEN, INTERNAL, LOGIN, RUN_ID as U,
                       UNAUTHORIZED)

REALM = f"bw-realm-{U}"
OTHER = f"bw-other-{U}"
EMPTY = f"bw-empty-{U}"
PREFIX = f"bw{U}-"

F = 1700000000  # the "from" of most cases
T = F + 3600  # the "to" of most cases

# Pool names: "Z" sorts before "a" in byte order (not in a case-blind one); "<&>" are escaped.
PA = f"Zpool-{U}"
PB = f"apool<&>{U}"
PC = f"cpool-{U}"

OBJECTS = [
    # (object, realm, type, attributes)
    ("cam1", REALM, "camera", {"STORAGE_POOL": PA, "NAME": "gate"}),
    ("cam2", REALM, "camera", {"STORAGE_POOL": PA}),
    ("mic1", REALM, "audio", {"NAME": "hall", "STORAGE_POOL": PB}),
    # Never counted: other types, no STORAGE_POOL attribute, another realm.
    ("gw", REALM, "gateway", {"STORAGE_POOL": PA}),
    ("capital", REALM, "Camera", {"STORAGE_POOL": PA}),
    ("nopool", REALM, "camera", {"NAME": "roof"}),
    ("lowerattr", REALM, "audio", {"storage_pool": PB}),
    ("othercam", OTHER, "camera", {"STORAGE_POOL": PC}),
    ("othermic", OTHER, "audio", {"STORAGE_POOL": PA}),
]

# (row name, object, ts (seconds since 1970, int or decimal text), consumed). Every consumed
# value is its own power of two, so a sum tells exactly which rows were counted.
ROWS = [
    ("far-before", "cam1", F - 86400, 1),
    ("from-10min", "cam1", F - 600, 2),
    ("from-9min59s", "cam1", F - 599, 4),
    ("at-from", "cam1", F, 8),
    ("middle", "cam1", F + 1800, 16),
    ("to-1s", "cam1", T - 1, 32),
    ("at-to", "cam1", T, 64),
    ("far-after", "cam1", T + 86400, 128),
    ("from-9min59.5s", "mic1", f"{F - 600}.5", 256),
    ("from+10s", "mic1", F + 10, 512),
    ("to-1ms", "mic1", f"{T - 1}.999", 1024),
    ("to+0.5s", "mic1", f"{T}.5", 2048),
    ("large", "cam2", F + 100, 1 << 40),
    ("gateway", "gw", F + 100, 1 << 20),
    ("capital-type", "capital", F + 100, 1 << 21),
    ("without-pool", "nopool", F + 100, 1 << 22),
    ("lower-case-attr", "lowerattr", F + 100, 1 << 23),
    ("unknown-object", "ghost", F + 100, 1 << 24),
    ("other-camera", "othercam", F + 100, 1 << 25),
    ("other-audio", "othermic", F + 100, 1 << 26),
]
POOL_OF = {obj: attrs.get("STORAGE_POOL") for obj, _, _, attrs in OBJECTS}
ROW = {name: (obj, value) for name, obj, _, value in ROWS}

COUNTED_ALL = ["far-before", "from-10min", "from-9min59s", "at-from", "middle", "to-1s", "at-to",
               "far-after", "from-9min59.5s", "from+10s", "to-1ms", "to+0.5s", "large"]
COUNTED_FROM = ["from-9min59s", "at-from", "middle", "to-1s", "at-to", "far-after",
                "from-9min59.5s", "from+10s", "to-1ms", "to+0.5s", "large"]
COUNTED_TO = ["far-before", "from-10min", "from-9min59s", "at-from", "middle", "to-1s",
              "from-9min59.5s", "from+10s", "to-1ms", "large"]
COUNTED_BOTH = [n for n in COUNTED_FROM if n in COUNTED_TO]
COUNTED_ALLOWANCE = ["from-9min59s", "from-9min59.5s"]  # from == to == F
OTHER_ALL = ["other-camera", "other-audio"]


def report(rows):
    """The exact 200 body for the named rows counted."""
    pools = {}
    for name in rows:
        obj, value = ROW[name]
        pools[POOL_OF[obj]] = pools.get(POOL_OF[obj], 0) + value
    members = ",".join(f"{reports.json_string(p)}:{v}"
                       for p, v in sorted(pools.items(), key=lambda kv: kv[0].encode()))
    total = sum(pools.values())
    return f'{{"code":200,"error":"","poolStream":{{{members}}},"totalStream":{total}}}'.encode()


@pytest.fixture(scope="module")
def data(stores):
    seed.remove_objects(PREFIX)
    seed.add_objects([(PREFIX + o, realm, typ, attrs) for o, realm, typ, attrs in OBJECTS])
    seed.add_bandwidth([(PREFIX + o, ts, n) for _, o, ts, n in ROWS])
    yield
    seed.remove_objects(PREFIX)


@pytest.fixture(scope="module")
def sessions(stores):
    """Cookie session ids by realm."""
    ids = {realm: "s" + uuid.uuid4().hex for realm in (REALM, EMPTY)}
    for realm, sid in ids.items():
        seed.put_session(sid, seed.logged_in(realm))
    yield ids
    for sid in ids.values():
        seed.drop_session(sid)


def ask(t, query, session_id=None, headers=None):
    """GET /api/tarn/stream?query with a cookie session (or the given headers)."""
    return reports.ask_report(t, "stream", query, session_id, headers)


def internal(realm=None):
    h = dict(INTERNAL)
    if realm is not None:
        h["X-realmid"] = realm
    return h


# ---------------------------------------------------------------- sums and bounds


SUM_CASES = [
    ("no-bounds", "", COUNTED_ALL),
    ("empty-bounds", "&from=&to=", COUNTED_ALL),
    ("from-only", f"&from={F}", COUNTED_FROM),
    ("to-only", f"&to={T}", COUNTED_TO),
    ("both", f"&from={F}&to={T}", COUNTED_BOTH),
    ("from-equals-to", f"&from={F}&to={F}", COUNTED_ALLOWANCE),
    ("fractions-truncate", f"&from={F}.9&to={T}.9", COUNTED_BOTH),
    ("equal-after-truncation", f"&from={F}.9&to={F}.1", COUNTED_ALLOWANCE),
    ("exponent", "&from=1.7e9&to=1.7000036E9", COUNTED_BOTH),
    ("hexadecimal", f"&from=0x6553f100p0&to={T}", COUNTED_BOTH),
    ("signs", f"&from=%2B{F}&to={T}.0", COUNTED_BOTH),
    ("first-of-repeated", f"&from={F}&to={T}&from=abc&to=1&realmId={OTHER}", COUNTED_BOTH),
    ("from-after-every-row", f"&from={T + 86400 + 600}", []),
    ("allowance-of-last-row", f"&from={T + 86400 + 599}", ["far-after"]),
    ("to-before-every-row", f"&to={F - 86400}", []),
    ("just-after-first-row", f"&to={F - 86400 + 1}", ["far-before"]),
]


@pytest.mark.parametrize("bounds, rows", [c[1:] for c in SUM_CASES], ids=[c[0] for c in SUM_CASES])
def test_sums_around_the_bounds(svc, sessions, bounds, rows):
    a = ask(svc, f"realmId={REALM}{bounds}", sessions[REALM])
    assert (a.status, a.body) == (200, report(rows) if rows else EMPTY_REPORT), a
    assert a.errors == []


@pytest.mark.parametrize("realm, rows", [(REALM, COUNTED_BOTH), (OTHER, OTHER_ALL),
                                         (EMPTY, []), ("00000000-0000-0000-0000-000000000054", []),
                                         ("it's; --\"odd\" \\", [])])
def test_internal_session_reports_the_realm_asked_for(svc, realm, rows):
    for headers in (internal(), internal(REALM)):
        a = ask(svc, f"realmId={quote(realm, safe='')}&from={F}&to={T}", headers=headers)
        assert (a.status, a.body) == (200, report(rows) if rows else EMPTY_REPORT), a


@pytest.mark.parametrize("bounds", ["", f"&from={F}&to={T}", f"&from={F}", f"&to={T}"])
def test_realm_without_statistics(svc, sessions, bounds):
    a = ask(svc, f"realmId={EMPTY}{bounds}", sessions[EMPTY])
    assert (a.status, a.body) == (200, EMPTY_REPORT), a
    assert a.errors == []


ODD_ROWS = [
    # (case, [(object, type, pool or None)], [(object, consumed or None)], body or None for a
    #  row the report cannot read)
    ("null-pool", [("a", "camera", None)], [("a", 5)], None),
    ("null-pool-beside-a-good-one", [("a", "camera", PA), ("b", "audio", None)],
     [("a", 5), ("b", 6)], None),
    ("null-consumed", [("a", "camera", PA)], [("a", None)], None),
    ("null-consumed-beside-a-value", [("a", "camera", PA)], [("a", None), ("a", 7)],
     f'{{"code":200,"error":"","poolStream":{{"{PA}":7}},"totalStream":7}}'),
    ("sum-beyond-64-bits", [("a", "camera", PA)], [("a", 2**63 - 1), ("a", 1)], None),
    ("largest-sum", [("a", "camera", PA)], [("a", 2**62), ("a", 2**62 - 1)],
     f'{{"code":200,"error":"","poolStream":{{"{PA}":{2**63 - 1}}},"totalStream":{2**63 - 1}}}'),
    ("negative", [("a", "camera", PA), ("b", "audio", PC)], [("a", -5), ("a", 2), ("b", 0)],
     f'{{"code":200,"error":"","poolStream":{{"{PA}":-3,"{PC}":0}},"totalStream":-3}}'),
]


@pytest.mark.parametrize("case, objects, rows, body", ODD_ROWS, ids=[c[0] for c in ODD_ROWS])
def test_statistics_the_report_cannot_read(svc, case, objects, rows, body):
    """NULL pools and sums, and sums beyond 64 bits, fail the whole report; odd but readable
    figures are reported as they are."""
    realm, prefix = f"bw-odd-{case}-{U}", f"{PREFIX}odd-{case}-"
    seed.add_objects([(prefix + o, realm, typ, {"STORAGE_POOL": pool})
                      for o, typ, pool in objects])
    seed.add_bandwidth([(prefix + o, F, n) for o, n in rows])
    try:
        a = ask(svc, f"realmId={realm}", headers=internal())
    finally:
        seed.remove_objects(prefix)
    if body is not None:
        assert (a.status, a.body) == (200, body.encode()), a
        return
    assert a.status == 500, a
    answer = json.loads(a.body)
    assert (answer["code"], answer["error"]) == (11031, DB_MESSAGE), a
    message = answer["debug"]["message"]
    assert message.startswith("scan bandwidth usage: "), message
    assert a.errors == [f"Error #01: {message}"]


# ---------------------------------------------------------------- refusals


def params_error(*names):
    return "Missing/invalid request params: " + ",".join(names)


NO_DEBUG = [
    # (query, names)
    ("", ["realmId"]),
    ("realmId=", ["realmId"]),
    ("from=abc&to=abc", ["realmId"]),
    (f"realmId=&from={T}&to={F}", ["realmId"]),
    (f"from={F}&realmId=&realmId={REALM}", ["realmId"]),
    (f"realmId={REALM}&from={F}&to={F - 1}", ["startTime", "endTime"]),
    (f"realmId={REALM}&from={F}.5&to={F - 1}.5", ["startTime", "endTime"]),
    (f"realmId={OTHER}&from={T}&to={F}", ["startTime", "endTime"]),
]


@pytest.mark.parametrize("query, names", NO_DEBUG, ids=[q or "nothing" for q, _ in NO_DEBUG])
def test_bad_parameters_without_error(svc, sessions, query, names):
    a = ask(svc, query, sessions[REALM])
    assert a.status == 400, a
    error = reports.json_string(params_error(*names))
    assert a.body == f'{{"debug":null,"error":{error}}}'.encode()
    assert a.errors == []


UNPARSABLE = [
    # (query, name)
    (f"realmId={REALM}&from=abc", "startTime"),
    (f"realmId={REALM}&from=abc&to=abc", "startTime"),
    (f"realmId={REALM}&from=1e3x&to={T}", "startTime"),
    (f"realmId={REALM}&from=%20{F}", "startTime"),
    (f"realmId={REALM}&from=1,5", "startTime"),
    (f"realmId={OTHER}&from=abc", "startTime"),
    (f"realmId={REALM}&to=abc", "endTime"),
    (f"realmId={REALM}&from={F}&to=x", "endTime"),
    (f"realmId={REALM}&from={T}&to={F}x", "endTime"),
]


@pytest.mark.parametrize("query, name", UNPARSABLE, ids=[q.split("&", 1)[1] for q, _ in UNPARSABLE])
def test_unparsable_timestamps(svc, sessions, query, name):
    a = ask(svc, query, sessions[REALM])
    assert a.status == 400, a
    body = json.loads(a.body)
    assert list(body) == ["debug", "error"], a.body
    assert body["error"] == params_error(name)
    debug = body["debug"]
    assert list(debug) == ["message", "stack"], a.body
    context = "parse timestamp string"
    assert debug["message"].startswith(context + ": ") and len(debug["message"]) > len(context) + 2
    # A wrapped error: the cause's own text, then the context and where it was added.
    cause = debug["message"][len(context) + 2:]
    assert debug["stack"].startswith(cause + "\n" + context), debug["stack"]
    logs.assert_frames_in_source_tree(debug["stack"][len(cause + "\n" + context):])
    assert a.errors == [f"Error #01: {debug['message']}"]


@pytest.mark.parametrize("realm", [OTHER, REALM.upper(), "B" + REALM[1:], REALM + " ", REALM[:-1],
                                   "00000000-0000-0000-0000-000000000054"])
def test_other_realm_is_forbidden(svc, sessions, realm):
    a = ask(svc, "realmId=" + realm.replace(" ", "%20") + f"&from={F}&to={T}", sessions[REALM])
    assert (a.status, a.body) == (403, FORBIDDEN), a
    assert len(a.errors) == 1 and a.errors[0].startswith("Error #01: ")


def test_session_is_checked_before_the_parameters(svc):
    a = ask(svc, "from=abc")
    assert (a.status, a.body) == (401, UNAUTHORIZED), a
    assert a.errors == ["Error #01: empty session object"]


@pytest.mark.parametrize("value", ["NaN", "-nan", "Inf", "-Infinity", "1e300", "-1e300",
                                   "9223372036854775807", "-9223372036854775808", "1e19",
                                   "253402300800", "-62135596801"])
def test_extreme_timestamps_are_answered(svc, sessions, value):
    """Timestamps the number parser takes but a 64-bit second count or the store cannot hold get
    an ordinary answer, never a crash."""
    for query in (f"from={value}", f"to={value}", f"from={value}&to={value}"):
        a = ask(svc, f"realmId={REALM}&{query}", sessions[REALM])
        assert a.status in (200, 400, 500), a
        body = json.loads(a.body)
        if a.status == 500:
            assert body["code"] == 11031 and body["error"] == DB_MESSAGE, a
        assert svc.alive()
    processes.assert_no_sanitizer_report(svc.stderr())


# ---------------------------------------------------------------- store outages (keep last)


def wait_for_answer(t, query, session_id, expected, timeout=60.0):
    """Repeats the request until it is answered 200 with the expected body."""
    last = []

    def recovered():
        last[:] = [ask(t, query, session_id)]
        return (last[0].status, last[0].body) == (200, expected)
    waiting.wait_until(recovered, timeout, lambda: f"recovery (last answer {last[0]})", 0.5)
    return last[0]


def test_redis_outage_refuses_stored_sessions(launch, store_control, data):
    t = launch({"MARIGOLD_LOGIN_HEADER": LOGIN})
    sid = "s" + uuid.uuid4().hex
    seed.put_session(sid, seed.logged_in(REALM))
    query = f"realmId={REALM}&from={F}&to={T}"
    assert (ask(t, query, sid).body) == report(COUNTED_BOTH)
    store_control.stop("redis")
    try:
        a = ask(t, query, sid)
        assert (a.status, a.body) == (401, UNAUTHORIZED), a
        assert len(a.errors) == 1, a
        error = a.errors[0][len("Error #01: "):]
        prefix = "Error reading session data: "
        assert error.startswith(prefix) and len(error) > len(prefix), a
        red = seed.redacted(sid)
        msgs = [e["msg"] for e in logs.log_entries(t.stdout()) if red in e.get("msg", "")]
        assert msgs == [f"error checking session {red}: {error}"]
        assert sid not in t.stdout() and sid not in t.stderr()
        # The internal login header needs no Redis.
        b = ask(t, query, headers=internal())
        assert (b.status, b.body) == (200, report(COUNTED_BOTH)), b
    finally:
        store_control.start("redis")
    # Redis keeps nothing across its restart: the front end writes the session again.
    seed.put_session(sid, seed.logged_in(REALM))
    try:
        wait_for_answer(t, query, sid, report(COUNTED_BOTH))
    finally:
        seed.drop_session(sid)
    t.stop()


def test_postgres_outage_answers_500_and_recovers(launch, store_control, data):
    t = launch()
    sid = "s" + uuid.uuid4().hex
    seed.put_session(sid, seed.logged_in(REALM))
    query = f"realmId={REALM}&from={F}&to={T}"
    try:
        assert ask(t, query, sid).body == report(COUNTED_BOTH)
        store_control.stop("postgres")
        try:
            a = ask(t, query, sid)
            assert a.status == 500, a
            body = json.loads(a.body)
            assert list(body) == ["code", "debug", "error"], a.body
            assert (body["code"], body["error"]) == (11031, DB_MESSAGE)
            assert list(body["debug"]) == ["message", "stack"], a.body
            message = body["debug"]["message"]
            assert message.startswith("query bandwidth usage: "), message
            assert a.errors == [f"Error #01: {message}"]
        finally:
            store_control.start("postgres")
        # The same process reaches the store again once it is back.
        wait_for_answer(t, query, sid, report(COUNTED_BOTH))
        assert t.alive()
    finally:
        seed.drop_session(sid)
    t.stop()
