"""Realm totals that miss the cache at the same time share one sum: InfluxDB gets one statement
and Redis one write, while every request answers and logs as if the sum were its own, failures
included. InfluxDB is held still (SIGSTOP) while the requests arrive, so that each of them meets
the sum under way; each request has logged its miss, and so joined, before InfluxDB goes on."""

import re
import socket
import uuid

import pytest

import environment
import freeze
import logs
import processes
import procfs
import raw_http
import seed
import waiting
from constants import DB_MESSAGE, LOGIN, RUN_ID as U

REALM = f"join-realm-{U}"
CAM = f"join{U}-cam"
MIB = 1048576
T0 = 1700000000
TOTAL = b'{"code":200,"error":"","poolUsage":{"pool-j":6},"totalUsage":6}'
CALLERS = 32
MISS = "no usage data in cache, fetching from DB"
INTERNAL_LINE = f"X-session: {LOGIN}\r\n"
WRITE_LIMIT = 10.0


def cache_key(realm):
    return "realmstorageusg:" + realm


@pytest.fixture(scope="module")
def data(stores):
    seed.write_jobs([seed.job_line(CAM, T0 + i, "0", 2 * MIB, realmid=REALM, poolid="pool-j")
                     for i in range(3)])
    yield
    seed.drop_jobs([CAM])
    seed.redis_cli("DEL", cache_key(REALM))


@pytest.fixture
def no_entry(data):
    seed.redis_cli("DEL", cache_key(REALM))


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')


def scrape(port):
    """The samples of the service's metrics: {(name, frozenset(labels)): value}."""
    status, _, body = raw_http.get(port, "/metrics")
    assert status == 200
    out = {}
    for line in body.decode().splitlines():
        m = _SAMPLE.match(line)
        if m and not line.startswith("#"):
            labels = frozenset(re.findall(r'([a-zA-Z_]+)="([^"]*)"', m[2] or ""))
            out[(m[1], labels)] = float(m[3])
    return out


def store_calls(samples, store, operation):
    key = ("tarn_store_calls_total", frozenset({("store", store), ("operation", operation)}))
    return samples.get(key, 0.0)


def serve(launch, overrides=None):
    """A service with its metrics on; gives (service, metrics port)."""
    mport = environment.free_port()
    t = launch({"MARIGOLD_LOGIN_HEADER": LOGIN, "TARN_METRICS_ADDR": f"127.0.0.1:{mport}",
                **(overrides or {})})
    return t, mport


def send(port, target):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{INTERNAL_LINE}\r\n".encode())
    return s


def misses(stdout):
    """The cache misses of the realm logged so far."""
    return sum(1 for e in logs.log_entries(stdout)
               if e.get("msg") == MISS and e.get("realmid") == REALM)


def realm_total(t):
    """A lone realm total: (status, body, error lines of its access entry)."""
    marker = uuid.uuid4().hex[:12]
    status, _, body = raw_http.get(t.port, f"/api/tarn/usage?realmId={REALM}&m={marker}",
                                   headers={"X-session": LOGIN})
    _, errors = logs.access_entry_for(t, marker, min_errors=1 if status != 200 else 0)
    return status, body, errors


def joined_realm_totals(t, n=CALLERS):
    """n realm totals sent while InfluxDB is frozen, each known to have missed the cache (and so
    to wait for the sum) before InfluxDB goes on: [(status, body, error lines)] in order."""
    before = misses(t.stdout())
    markers = [uuid.uuid4().hex[:12] for _ in range(n)]
    with freeze.frozen_influx():
        socks = [send(t.port, f"/api/tarn/usage?realmId={REALM}&m={m}") for m in markers]
        t.wait_for(lambda out: misses(out) - before == n, 10, f"{n} cache misses logged")
    out = []
    for s, m in zip(socks, markers):
        with s:
            status, _, body, _ = raw_http.recv_response(s, timeout=30)
        _, errors = logs.access_entry_for(t, m, min_errors=1 if status != 200 else 0)
        out.append((status, body, errors))
    return out


def test_concurrent_misses_share_one_sum_and_one_cache_write(launch, no_entry):
    t, mport = serve(launch)
    before = scrape(mport)
    answers = joined_realm_totals(t)
    after = scrape(mport)

    assert answers == [(200, TOTAL, [])] * CALLERS
    assert store_calls(after, "influxdb", "query") - store_calls(before, "influxdb", "query") == 1
    assert store_calls(after, "redis", "set") - store_calls(before, "redis", "set") == 1
    assert store_calls(after, "redis", "get") - store_calls(before, "redis", "get") == CALLERS
    assert seed.redis_cli("GET", cache_key(REALM), raw=True).strip() == \
        '{"totalUsage":6,"poolUsage":{"pool-j":6}}'

    # Each request logged its own miss and nothing else; the next one is answered from the entry.
    entries = [e for e in logs.log_entries(t.stdout()) if e.get("realmid") == REALM]
    assert [(e["level"], e["msg"]) for e in entries] == [("info", MISS)] * CALLERS
    assert realm_total(t) == (200, TOTAL, [])
    t.stop()
    t.assert_no_sanitizer_report()


def test_a_failed_sum_fails_every_joined_request_as_it_fails_one(launch, no_entry):
    # A database InfluxDB does not have: it answers the sum with an error.
    t, mport = serve(launch, {"INFLUX_INFLUXDB_DBNAME": f"tarn_join_missing_{U}"})
    before = scrape(mport)
    answers = joined_realm_totals(t)
    assert store_calls(scrape(mport), "influxdb", "query") - \
        store_calls(before, "influxdb", "query") == 1

    alone = realm_total(t)
    status, body, errors = alone
    assert status == 500 and body.startswith(b'{"code":11031,"debug":{"message":"'), body
    assert DB_MESSAGE.encode() in body
    assert "database not found" in errors[0], errors
    # The same answer, debug stack included, and the same error lines as the lone request.
    assert answers == [alone] * CALLERS
    assert seed.redis_cli("EXISTS", cache_key(REALM), raw=True).strip() == "0"
    t.stop()
    t.assert_no_sanitizer_report()


@pytest.fixture
def replica_redis(tmp_path):
    """A Redis of this test alone that reads but refuses writes: a replica of a master that is
    not there."""
    with environment.closed_port() as master:
        with processes.redis_server(tmp_path, "--replicaof", "127.0.0.1", str(master)) as (port, _):
            yield port


def test_a_failed_cache_write_is_logged_by_every_joined_request(launch, data, replica_redis):
    t, mport = serve(launch, {"REDIS_MARIGOLD_REDIS_SERVICE_PORT": str(replica_redis)})
    before = scrape(mport)
    answers = joined_realm_totals(t)
    after = scrape(mport)

    assert answers == [(200, TOTAL, [])] * CALLERS
    assert store_calls(after, "redis", "set") - store_calls(before, "redis", "set") == 1
    errors = ("tarn_usage_cache_errors_total", frozenset({("operation", "write")}))
    assert after.get(errors, 0) - before.get(errors, 0) == 1
    # Each request logged its own miss, then its own failed write, with the one write's error.
    entries = [e for e in logs.log_entries(t.stdout()) if e.get("realmid") == REALM]
    assert sorted((e["level"], e["msg"]) for e in entries) == \
        [("error", "could not cache realm usage")] * CALLERS + [("info", MISS)] * CALLERS
    assert [e["msg"] for e in entries[:CALLERS]] == [MISS] * CALLERS
    written = {e["error"] for e in entries if e["level"] == "error"}
    assert len(written) == 1 and "READONLY" in next(iter(written)), written
    t.stop()
    t.assert_no_sanitizer_report()


def released(s):
    """Waits until the service closes the connection; it must close it without an answer."""
    s.settimeout(WRITE_LIMIT + 15)
    try:
        data = s.recv(65536)
    except ConnectionResetError:
        data = b""
    s.close()
    assert data == b"", data[:200]


def test_requests_leave_the_sum_at_their_deadline_and_the_last_one_cuts_it(launch, no_entry):
    t, mport = serve(launch)
    influx = freeze.influx_port()
    before = scrape(mport)
    markers = [uuid.uuid4().hex[:12] for _ in range(2)]
    with freeze.frozen_influx():
        first = send(t.port, f"/api/tarn/usage?realmId={REALM}&m={markers[0]}")
        freeze.wait_for_request_at(t.proc.pid, influx)
        second = send(t.port, f"/api/tarn/usage?realmId={REALM}&m={markers[1]}")
        t.wait_for(lambda out: misses(out) == 2, 10, "both cache misses logged")
        released(first)
        released(second)
        # The cut sum's connection is closed, never kept for another request, with InfluxDB
        # still frozen.
        waiting.wait_until(lambda: connections_to(t.proc.pid, influx) == 0, 5,
                           lambda: f"{connections_to(t.proc.pid, influx)} connections to InfluxDB")
    assert store_calls(scrape(mport), "influxdb", "query") - \
        store_calls(before, "influxdb", "query") == 1

    # One left the sum while the other still waited: it fails with its own deadline. The other,
    # the last to leave, cut the sum and fails with the sum's error, as a lone request does.
    errors = sorted(logs.access_entry_for(t, m, min_errors=2)[1][1] for m in markers)
    assert errors[0] == "Error #02: context deadline exceeded", errors
    assert errors[1].startswith('Error #02: execute influxdb query: Post "http://'), errors
    assert errors[1].endswith(": context deadline exceeded"), errors
    for m in markers:
        assert logs.access_entry_for(t, m)[0]["status"] == 504

    # A request after InfluxDB's return starts a sum of its own.
    assert realm_total(t) == (200, TOTAL, [])
    t.stop()
    t.assert_no_sanitizer_report()


def connections_to(pid, port):
    mine = procfs.socket_inodes(pid)
    return sum(1 for _, remote, state, _, inode in procfs.tcp_sockets()
               if inode in mine and remote == port and state == procfs.TCP_ESTABLISHED)
