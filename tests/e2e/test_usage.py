"""The storage usage report: its sums in mebibytes, the stream restriction, the realm total's
cache in Redis (hit, miss, bypass, bad entries, Redis unreachable), its parameter checks and the
realm rules."""

import json

import pytest

import environment
import logs
import processes
import reports
import seed
import waiting
from constants import DB_MESSAGE, FORBIDDEN, INTERNAL, LOGIN, RUN_ID as U, UNAUTHORIZED

REALM = f"use-realm-{U}"  # the realm of the cookie session, with the cached total
OTHER = f"use-other-{U}"
EMPTY = f"use-empty-{U}"  # a realm without records
ARITH = f"use-arith-{U}"  # the realm of the arithmetic objects (asked one by one)
PREFIX = f"use{U}-"

MIB = 1048576
T0 = 1700000000

# Pool ids: "Z" sorts before "a" in byte order; "<&>" are escaped in the answer.
PA = "Zpool"
PB = "apool<&>"


def oid(name):
    return PREFIX + name


# Objects whose sums show the arithmetic: name -> [(size, pool or None)], and the answer's
# (total, pools). Every chunk at its own second, all in stream 0.
ARITHMETIC = {
    "one-and-a-half": ([(MIB, PA), (MIB // 2, PA)], (1, {PA: 1})),
    "just-under": ([(MIB - 1, PA)], (0, {PA: 0})),
    "two-pools": ([(MIB + MIB // 2, PA), (MIB + MIB // 2, PB)], (3, {PA: 1, PB: 1})),
    "no-pool-tag": ([(2 * MIB, None), (MIB, PA)], (3, {PA: 1})),
    "only-untagged": ([(5 * MIB, None)], (5, {})),
    "partial-chunks-subtract": ([(3 * MIB, PA), (-MIB, PA)], (2, {PA: 2})),
    "negative-truncates-toward-zero": ([(-MIB - MIB // 2, PA)], (-1, {PA: -1})),
    "no-records": ([], (0, {})),
}

# The realm REALM: per camera (stream, size, pool, second offset). cam-a records streams 0 and
# 1, cam-b stream 0 in the other pool; the other realm's camera must never be counted.
REALM_JOBS = {
    "cam-a": [("0", 4 * MIB, PA, 10), ("0", 2 * MIB, PA, 20), ("1", MIB, PA, 30),
              ("5", 3 * MIB, PA, 40)],
    "cam-b": [("0", 8 * MIB, PB, 10), ("1", MIB // 2, PB, 20)],
}
REALM_TOTAL = (18, {PA: 10, PB: 8})  # 4+2+1+3 and 8.5 truncated; the total 18.5 truncated
OTHER_JOBS = {"cam-x": [("0", 7 * MIB, "xpool", 10)]}


def body(total, pools):
    """The exact answer of a usage report."""
    pool_text = "null" if pools is None else "{" + ",".join(
        f"{reports.json_string(p)}:{pools[p]}" for p in sorted(pools, key=str.encode)) + "}"
    return f'{{"code":200,"error":"","poolUsage":{pool_text},"totalUsage":{total}}}'.encode()


def params_error(*names):
    return "Missing/invalid request params: " + ",".join(names)


def cache_key(realm):
    return "realmstorageusg:" + realm


def redis_raw(*args):
    """redis-cli with the reply as plain text (no quoting)."""
    out = seed.redis_cli(*args, raw=True)
    return out[:-1] if out.endswith("\n") else out


@pytest.fixture(scope="module")
def data(stores):
    seed.remove_objects(PREFIX)
    objects = [(oid(n), ARITH, "camera", {}) for n in ARITHMETIC]
    objects += [(oid(n), REALM, "camera", {}) for n in REALM_JOBS]
    objects += [(oid(n), OTHER, "camera", {}) for n in OTHER_JOBS]
    seed.add_objects(objects)
    lines = []
    for name, (chunks, _) in ARITHMETIC.items():
        lines += [seed.job_line(oid(name), T0 + i, "0", size, realmid=ARITH, poolid=pool)
                  for i, (size, pool) in enumerate(chunks)]
    for realm, jobs in ((REALM, REALM_JOBS), (OTHER, OTHER_JOBS)):
        for name, chunks in jobs.items():
            lines += [seed.job_line(oid(name), T0 + dt, stream, size, realmid=realm, poolid=pool)
                      for stream, size, pool, dt in chunks]
    seed.write_jobs(lines)
    yield
    seed.drop_jobs([oid(n) for n in [*ARITHMETIC, *REALM_JOBS, *OTHER_JOBS]])
    seed.remove_objects(PREFIX)
    for realm in (REALM, OTHER, EMPTY, ARITH):
        seed.redis_cli("DEL", cache_key(realm))


@pytest.fixture
def no_entry():
    """The realm totals start without cache entries."""
    for realm in (REALM, OTHER, EMPTY):
        seed.redis_cli("DEL", cache_key(realm))


def usage(t, query, **kw):
    if "session_id" not in kw:
        kw.setdefault("headers", INTERNAL)
    return reports.ask_report(t, "usage", query, **kw)


def cache_lines(t, realm):
    """The usage cache's log entries of `realm`, in order."""
    return [e for e in logs.log_entries(t.stdout()) if e.get("realmid") == realm]


# ---------------------------------------------------------------- sums


@pytest.mark.parametrize("name", list(ARITHMETIC))
def test_object_sums_in_mebibytes(svc, name):
    total, pools = ARITHMETIC[name][1]
    a = usage(svc, f"obj={oid(name)}")
    assert (a.status, a.body) == (200, body(total, pools)), a
    assert a.errors == []


def test_time_bounds_are_inclusive_start_exclusive_end(svc):
    obj = oid("cam-a")  # chunks at T0+10 (4 MiB), +20 (2), +30 (1), +40 (3)
    cases = [
        (f"startTime={T0 + 20}", 6),
        (f"endTime={T0 + 20}", 4),
        (f"startTime={T0 + 20}&endTime={T0 + 40}", 3),
        ("startTime=1&endTime=99999999999", 10),  # bounds beyond what InfluxDB holds
    ]
    for query, total in cases:
        a = usage(svc, f"obj={obj}&{query}")
        assert (a.status, a.body) == (200, body(total, {PA: total})), (query, a)
    a = usage(svc, f"obj={obj}&startTime={T0 + 41}")  # no records: no pools at all
    assert (a.status, a.body) == (200, body(0, {})), a


STREAMS = [
    # (streamNumber, cam-a's total in MiB)
    ("0", 6),
    ("1", 1),
    ("%2B1", 1),
    ("05", 3),  # the number 5: stream "5"
    ("2", 0),  # no records: no pools
    ("-1", 10),  # every stream
    ("-01", 10),  # the same number
    ("", 10),
]


@pytest.mark.parametrize("stream, total", STREAMS, ids=[s or "empty" for s, _ in STREAMS])
def test_stream_number_restricts_the_sum(svc, stream, total):
    a = usage(svc, f"obj={oid('cam-a')}&streamNumber={stream}")
    assert (a.status, a.body) == (200, body(total, {PA: total} if total else {})), a


def test_realm_sums_every_object_of_the_realm(svc, no_entry):
    a = usage(svc, f"realmId={REALM}&startTime=0")  # a bound: computed, not cached
    assert (a.status, a.body) == (200, body(*REALM_TOTAL)), a
    a = usage(svc, f"realmId={REALM}&startTime=0&streamNumber=1")
    assert (a.status, a.body) == (200, body(1, {PA: 1, PB: 0})), a


# ---------------------------------------------------------------- the realm total's cache


def test_miss_then_hit(svc, no_entry):
    a = usage(svc, f"realmId={REALM}")
    assert (a.status, a.body) == (200, body(*REALM_TOTAL)), a
    entry = redis_raw("GET", cache_key(REALM))
    assert entry == '{"totalUsage":18,"poolUsage":{"Zpool":10,"apool\\u003c\\u0026\\u003e":8}}'
    ttl = int(redis_raw("TTL", cache_key(REALM)))
    assert 43000 < ttl <= 43200, ttl

    # A different entry proves the next answer comes from Redis.
    redis_raw("SET", cache_key(REALM), '{"totalUsage":77,"poolUsage":{"p":7}}', "EX", "600")
    a = usage(svc, f"realmId={REALM}")
    assert (a.status, a.body) == (200, body(77, {"p": 7})), a
    lines = [(e["level"], e["msg"]) for e in cache_lines(svc, REALM)]
    assert lines[-2:] == [("info", "no usage data in cache, fetching from DB"),
                          ("info", "found usage data in cache")], lines


def test_cookie_session_of_the_realm_is_served_from_the_cache(svc, sid, no_entry):
    redis_raw("SET", cache_key(REALM), '{"totalUsage":5,"poolUsage":{}}')
    for query in (f"realmId={REALM}", f"realmId={REALM}&streamNumber=-1",
                  f"streamNumber=&realmId={REALM}&startTime=&endTime="):
        a = usage(svc, query, session_id=sid)
        assert (a.status, a.body) == (200, body(5, {})), (query, a)


BYPASS = [
    # (query after realmId, expected total)
    (f"startTime={T0}", REALM_TOTAL),
    (f"endTime={T0 + 3600}", REALM_TOTAL),
    ("streamNumber=5", (3, {PA: 3})),
    ("streamNumber=-01", REALM_TOTAL),
    ("streamNumber=%2B1", (1, {PA: 1, PB: 0})),
]


@pytest.mark.parametrize("query, expected", BYPASS, ids=[q for q, _ in BYPASS])
def test_requests_that_bypass_the_cache(svc, no_entry, query, expected):
    planted = '{"totalUsage":77,"poolUsage":{"p":7}}'
    redis_raw("SET", cache_key(REALM), planted)
    a = usage(svc, f"realmId={REALM}&{query}")
    assert (a.status, a.body) == (200, body(*expected)), a
    assert redis_raw("GET", cache_key(REALM)) == planted  # neither read nor written


def test_object_requests_leave_the_realm_entry_alone(svc, no_entry):
    a = usage(svc, f"obj={oid('cam-a')}")
    assert (a.status, a.body) == (200, body(10, {PA: 10})), a
    assert redis_raw("EXISTS", cache_key(REALM)) == "0"


UNDECODABLE = ["not json", '{"totalUsage":1.5}', '{"totalUsage":"3"}', "[1,2]", '"text"',
               '{"poolUsage":{"p":"x"}}', '{"poolUsage":[1]}', '{"totalUsage":1}trailing', ""]


@pytest.mark.parametrize("entry", UNDECODABLE, ids=range(len(UNDECODABLE)))
def test_undecodable_entry_is_recomputed_and_overwritten(svc, no_entry, entry):
    redis_raw("SET", cache_key(REALM), entry)
    before = len(cache_lines(svc, REALM))
    a = usage(svc, f"realmId={REALM}")
    assert (a.status, a.body) == (200, body(*REALM_TOTAL)), a
    assert json.loads(redis_raw("GET", cache_key(REALM))) == {"totalUsage": 18,
                                                            "poolUsage": {PA: 10, PB: 8}}
    lines = [e["msg"] for e in cache_lines(svc, REALM)[before:]]
    assert lines == ["no usage data in cache, fetching from DB"], lines


READABLE = [
    # (entry, answer total, answer pools)
    ('{"totalUsage":5}', 5, None),
    ('{"totalUsage":5,"poolUsage":null}', 5, None),
    ('{"poolUsage":{"b":2,"a":1}}', 0, {"a": 1, "b": 2}),
    ('{"TOTALUSAGE":6,"poolusage":{"p":1},"other":[1]}', 6, {"p": 1}),
    ("null", 0, None),
    ("{}", 0, None),
]


@pytest.mark.parametrize("entry, total, pools", READABLE, ids=range(len(READABLE)))
def test_entries_are_answered_as_they_decode(svc, no_entry, entry, total, pools):
    redis_raw("SET", cache_key(REALM), entry)
    a = usage(svc, f"realmId={REALM}")
    assert (a.status, a.body) == (200, body(total, pools)), a
    assert redis_raw("GET", cache_key(REALM)) == entry


def test_realm_without_records_caches_the_empty_total(svc, no_entry):
    a = usage(svc, f"realmId={EMPTY}")
    assert (a.status, a.body) == (200, body(0, {})), a
    assert redis_raw("GET", cache_key(EMPTY)) == '{"totalUsage":0,"poolUsage":{}}'
    assert 43000 < int(redis_raw("TTL", cache_key(EMPTY))) <= 43200


@pytest.fixture
def own_redis(tmp_path):
    """A Redis of this test alone, so that it can be stopped without touching the shared one."""
    with processes.redis_server(tmp_path) as (port, proc):
        yield port, proc


def test_redis_down(stores, data, tmp_path_factory, own_redis):
    """The cache is only an aid: with Redis gone an internal caller still gets the total, and
    both failures are logged; a cookie caller is refused because its session cannot be read."""
    port, redis = own_redis
    with processes.serving(tmp_path_factory.mktemp("usage-noredis"),
                           {"MARIGOLD_LOGIN_HEADER": LOGIN,
                            "REDIS_MARIGOLD_REDIS_SERVICE_PORT": str(port)}) as t:
        redis.kill()
        redis.wait()
        a = usage(t, f"realmId={REALM}")
        assert (a.status, a.body) == (200, body(*REALM_TOTAL)), a
        entries = cache_lines(t, REALM)
        assert [(e["level"], e["msg"]) for e in entries] == [
            ("error", "could not read realm usage from cache"),
            ("error", "could not cache realm usage")], entries
        for e in entries:
            assert f"127.0.0.1:{port}" in e["error"], e
        a = usage(t, f"realmId={REALM}", session_id="any-session")
        assert (a.status, a.body) == (401, UNAUTHORIZED), a


# ---------------------------------------------------------------- checks and realms


def test_no_session(svc):
    a = reports.ask_report(svc, "usage", f"realmId={REALM}")
    assert (a.status, a.body) == (401, UNAUTHORIZED), a


NO_DEBUG = [
    f"obj={oid('cam-a')}&realmId={REALM}",
    f"obj={oid('cam-a')}&realmId={REALM}&startTime=abc&streamNumber=x",
    f"realmId={OTHER}&obj={oid('cam-x')}",  # before the realm check
]


@pytest.mark.parametrize("query", NO_DEBUG, ids=range(len(NO_DEBUG)))
def test_obj_and_realm_together(svc, sid, query):
    a = usage(svc, query, session_id=sid)
    error = reports.json_string(params_error("obj", "realmId"))
    assert (a.status, a.body) == (400, f'{{"debug":null,"error":{error}}}'.encode()), a


UNPARSABLE = [
    # (query, name, message of the debug object or None to only check the name)
    (f"realmId={REALM}&startTime=abc", "startTime", None),
    (f"realmId={REALM}&startTime=abc&endTime=abc", "startTime", None),
    (f"realmId={REALM}&endTime=1e3x", "endTime", None),
    (f"realmId={REALM}&streamNumber=abc", "streamNumber",
     'streamNumber "abc" is not a decimal integer'),
    (f"realmId={REALM}&streamNumber=1.0", "streamNumber",
     'streamNumber "1.0" is not a decimal integer'),
    (f"realmId={REALM}&streamNumber=%201", "streamNumber",
     'streamNumber " 1" is not a decimal integer'),
    (f"obj={oid('cam-a')}&streamNumber=9223372036854775808", "streamNumber",
     'streamNumber "9223372036854775808" is out of the 64-bit range'),
    (f"realmId={OTHER}&streamNumber=x", "streamNumber", None),  # before the realm check
]


@pytest.mark.parametrize("query, name, message", UNPARSABLE, ids=[q for q, _, _ in UNPARSABLE])
def test_unparsable_parameters(svc, sid, query, name, message):
    a = usage(svc, query, session_id=sid)
    assert a.status == 400, a
    answer = json.loads(a.body)
    assert list(answer) == ["debug", "error"], a.body
    assert answer["error"] == params_error(name)
    if message is not None:
        # A conversion error carries no stack: its detailed form is the message itself.
        assert answer["debug"] == {"message": message, "stack": message}, answer


def test_neither_obj_nor_realm_fails_in_the_query(svc):
    a = usage(svc, "streamNumber=1")
    assert a.status == 500, a
    answer = json.loads(a.body)
    assert list(answer) == ["code", "debug", "error"], a.body
    assert (answer["code"], answer["error"]) == (11031, DB_MESSAGE)
    assert answer["debug"]["message"] == "both objid and realmid cannot be empty"
    assert answer["debug"]["stack"].startswith("both objid and realmid cannot be empty\n")
    logs.assert_frames_in_source_tree(answer["debug"]["stack"])
    assert a.errors == ["Error #01: both objid and realmid cannot be empty"]


REALM_RULES = [
    # (query, cookie answers, internal answers): a status and the exact body, or a status alone
    (f"realmId={REALM}&startTime=0", (200, body(*REALM_TOTAL)), (200, body(*REALM_TOTAL))),
    (f"realmId={OTHER}&startTime=0", (403, FORBIDDEN), (200, body(7, {"xpool": 7}))),
    (f"realmId={OTHER}", (403, FORBIDDEN), (200, body(7, {"xpool": 7}))),
    (f"obj={oid('cam-b')}", (200, body(8, {PB: 8})), (200, body(8, {PB: 8}))),
    (f"obj={oid('cam-x')}", (403, FORBIDDEN), (200, body(7, {"xpool": 7}))),
    (f"obj={PREFIX}unknown", (403, FORBIDDEN), (200, body(0, {}))),
]


@pytest.mark.parametrize("query, cookie, internal", REALM_RULES, ids=[q for q, _, _ in REALM_RULES])
def test_realm_rules(svc, sid, no_entry, query, cookie, internal):
    a = usage(svc, query, session_id=sid)
    assert (a.status, a.body) == cookie, a
    if a.status == 403:
        assert len(a.errors) == 1, a  # the reason reaches the access log only
    assert redis_raw("EXISTS", cache_key(OTHER)) == "0"  # a refused request caches nothing
    a = usage(svc, query)
    assert (a.status, a.body) == internal, a


def test_ids_travel_as_parameters(svc):
    """An id that would change the statement if it were pasted into it selects nothing."""
    for query in ("obj=x'%20OR%20objid%20=~%20/.*/%20OR%20objid%20=%20'",
                  "realmId=x'%20OR%20realmid%20=~%20/.*/%20OR%20realmid%20=%20'&startTime=0"):
        a = usage(svc, query)
        assert (a.status, a.body) == (200, body(0, {})), (query, a)
