"""The metrics listener (TARN_METRICS_ADDR): nothing changes without it; with it, GET /metrics on
its own address answers the Prometheus text format, and the counters move as requests, store
failures, cache hits and shared health probes happen."""

import math
import re
import shutil
import subprocess

import pytest

import config_dump
import environment
import freeze
import processes
import raw_http
import reports
import seed
import waiting
from constants import INTERNAL, LOGIN, RUN_ID as U

REALM = f"mx-realm-{U}"
PREFIX = f"mx{U}-"
CAMERA = PREFIX + "cam"

METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"

_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def parse(text):
    """The samples of a text exposition: {(name, frozenset(labels.items())): value}. Every line
    that is not a comment must be a sample, and no sample may come twice."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = _SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = dict(_LABEL.findall(m[2] or ""))
        key = (m[1], frozenset(labels.items()))
        assert key not in samples, f"sample given twice: {line!r}"
        samples[key] = float(m[3])
    return samples


class Scrape:
    """One scrape of a metrics listener, read by name and labels (absent samples are 0)."""

    def __init__(self, port):
        status, headers, body = raw_http.get(port, "/metrics")
        assert status == 200 and headers["content-type"] == METRICS_TYPE, (status, headers)
        self.text = body.decode("utf-8")
        self.samples = parse(self.text)

    def __call__(self, name, **labels):
        return self.samples.get((name, frozenset(labels.items())), 0.0)

    def label_values(self, name, label):
        return {dict(k[1]).get(label) for k in self.samples if k[0] == name}


def delta(before, after, name, **labels):
    return after(name, **labels) - before(name, **labels)


@pytest.fixture(scope="module")
def data(stores):
    with seed.seeded_objects(PREFIX, [(CAMERA, REALM, "camera", {})]):
        yield
    seed.redis_cli("DEL", f"realmstorageusg:{REALM}")


@pytest.fixture(scope="module")
def mx(stores, data, tmp_path_factory, tarn_bin):
    """A service with its metrics on a port of their own; gives (service, metrics port)."""
    port = environment.free_port()
    overrides = {"MARIGOLD_LOGIN_HEADER": LOGIN, "TARN_METRICS_ADDR": f"127.0.0.1:{port}"}
    with processes.serving(tmp_path_factory.mktemp("metrics"), overrides) as t:
        yield t, port


def test_without_the_setting_dump_and_service_port_are_unchanged(launch):
    t = launch()
    status, headers, body = raw_http.get(t.port, "/metrics")
    assert (status, headers["content-type"], body) == (404, "text/plain", b"404 page not found")
    t.stop()
    expected = config_dump.render_dump(config_dump.config_from_env(t.env))
    assert t.stdout().startswith(expected + "\n"), t.stdout()
    assert "MetricsAddr" not in t.stdout()


def test_the_dump_shows_the_address_last(mx):
    t, port = mx
    expected = config_dump.render_dump(config_dump.config_from_env(t.env))
    assert expected.endswith(f'\t"MetricsAddr": "127.0.0.1:{port}"\n}}'), expected
    assert t.stdout().startswith(expected + "\n"), t.stdout()


@pytest.mark.parametrize("method, target, status", [
    ("GET", "/metrics", 200),
    ("GET", "/metrics?x=1", 200),
    ("GET", "/metrics/", 404),
    ("GET", "/", 404),
    ("GET", "/health", 404),
    ("HEAD", "/metrics", 404),
    ("POST", "/metrics", 404),
])
def test_the_listener_answers_only_get_metrics(mx, method, target, status):
    t, port = mx
    got, headers, body = raw_http.get(port, target, method=method)
    assert got == status
    if status == 404:
        assert body == (b"" if method == "HEAD" else b"404 page not found")
    else:
        assert headers["content-type"] == METRICS_TYPE
        assert b"# TYPE tarn_build_info gauge" in body
    # The service port still has no such route, and a scrape writes no access line there.
    assert raw_http.get(t.port, "/metrics")[0] == 404
    assert "GET     \"/metrics?x=1\"" not in t.stdout()


def test_build_info_names_version_and_commit(mx):
    _, port = mx
    s = Scrape(port)
    version = re.search(r"project\(tarn_api VERSION (\S+)",
                        (environment.REPO / "CMakeLists.txt").read_text())[1]
    info = [(dict(k[1]), v) for k, v in s.samples.items() if k[0] == "tarn_build_info"]
    assert len(info) == 1 and info[0][1] == 1, info
    labels = info[0][0]
    assert labels["version"] == version, labels
    # The commit the binary was built from: 12 hex digits, or "unknown" outside a git checkout.
    assert re.fullmatch(r"[0-9a-f]{12}|unknown", labels["commit"]), labels


def test_requests_by_route_and_status(mx):
    t, port = mx
    before = Scrape(port)
    for target in ("/health?checkid=a", "/health?checkid=b", "/no/such/path-" + U, "/health/",
                   "/api/tarn/stream?realmId=x"):
        raw_http.get(t.port, target)
    after = Scrape(port)
    for route, status, n in [("/health", "200", 2), ("unmatched", "404", 1),
                             ("unmatched", "301", 1), ("/api/tarn/stream", "401", 1)]:
        assert delta(before, after, "tarn_http_requests_total", route=route, status=status) == n, \
            (route, status)
    assert delta(before, after, "tarn_http_request_duration_seconds_count", route="/health") == 2
    assert delta(before, after, "tarn_http_request_duration_seconds_count", route="unmatched") == 2
    # The raw path never becomes a label; the in-flight gauge is back at rest.
    routes = after.label_values("tarn_http_requests_total", "route")
    assert routes <= {"/health", "unmatched", "/api/tarn/coverage", "/api/tarn/coveragex",
                      "/api/tarn/usage", "/api/tarn/stream", "/api/tarn/spans",
                      "/api/tarn/summary"}, routes
    assert U not in after.text
    assert after("tarn_http_requests_in_flight") == 0
    # Health probes ping InfluxDB through the store client.
    assert delta(before, after, "tarn_store_calls_total", store="influxdb", operation="ping") == 2


def test_refusals_are_counted_apart_from_routed_requests(mx):
    t, port = mx
    before = Scrape(port)
    with raw_http.RawConn(t.port) as c:
        c.send(b"GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")
        assert c.response()[0] == 400
    after = Scrape(port)
    assert delta(before, after, "tarn_http_refusals_total", status="400") == 1
    assert sum(v for (name, _), v in after.samples.items() if name == "tarn_http_requests_total") \
        == sum(v for (name, _), v in before.samples.items() if name == "tarn_http_requests_total")


def test_realm_cache_miss_then_hit(mx, sid):
    t, port = mx
    before = Scrape(port)
    for _ in range(2):
        a = reports.ask_report(t, "usage", f"obj={CAMERA}", session_id=sid)
        assert a.status == 200, a
    after = Scrape(port)
    assert delta(before, after, "tarn_realm_cache_lookups_total", result="miss") == 1
    assert delta(before, after, "tarn_realm_cache_lookups_total", result="hit") == 1
    assert delta(before, after, "tarn_store_calls_total", store="postgres", operation="query") == 1
    assert after("tarn_realm_cache_entries") >= 1
    assert delta(before, after, "tarn_http_requests_total", route="/api/tarn/usage",
                 status="200") == 2


def test_usage_cache_miss_then_hit(mx):
    t, port = mx
    seed.redis_cli("DEL", f"realmstorageusg:{REALM}")
    before = Scrape(port)
    for _ in range(2):
        assert reports.ask_report(t, "usage", f"realmId={REALM}", headers=INTERNAL).status == 200
    after = Scrape(port)
    assert delta(before, after, "tarn_usage_cache_lookups_total", result="miss") == 1
    assert delta(before, after, "tarn_usage_cache_lookups_total", result="hit") == 1
    assert delta(before, after, "tarn_store_calls_total", store="redis", operation="get") == 2
    assert delta(before, after, "tarn_store_calls_total", store="redis", operation="set") == 1
    assert delta(before, after, "tarn_store_calls_total", store="influxdb", operation="query") == 1
    assert after("tarn_pool_connections", store="redis", state="open") >= 1


def test_redis_outage_counts_cache_and_store_errors(mx, store_control):
    t, port = mx
    before = Scrape(port)
    store_control.stop("redis")
    try:
        a = reports.ask_report(t, "usage", f"realmId={REALM}", headers=INTERNAL)
        assert a.status == 200, a  # summed in InfluxDB all the same
    finally:
        store_control.start("redis")
    after = Scrape(port)
    assert delta(before, after, "tarn_usage_cache_errors_total", operation="read") == 1
    assert delta(before, after, "tarn_usage_cache_errors_total", operation="write") == 1
    for op in ("get", "set"):
        assert delta(before, after, "tarn_store_errors_total", store="redis", operation=op) == 1
    assert delta(before, after, "tarn_usage_cache_lookups_total", result="miss") == 0


def test_postgres_failure_counts_a_store_error_and_the_500(launch):
    with environment.closed_port() as pg:
        mport = environment.free_port()
        t = launch({"MARIGOLD_LOGIN_HEADER": LOGIN, "DB_MARIGOLD_DB_SERVICE_PORT": str(pg),
                    "TARN_METRICS_ADDR": f"127.0.0.1:{mport}"})
        a = reports.ask_report(t, "stream", "realmId=r", headers=INTERNAL)
        assert a.status == 500, a
        s = Scrape(mport)
    assert s("tarn_store_calls_total", store="postgres", operation="query") == 1
    assert s("tarn_store_errors_total", store="postgres", operation="query") == 1
    assert s("tarn_store_call_duration_seconds_count", store="postgres", operation="query") == 1
    assert s("tarn_http_requests_total", route="/api/tarn/stream", status="500") == 1
    t.stop()


def test_probes_during_a_ping_share_the_next(mx):
    t, port = mx
    before = Scrape(port)
    with freeze.frozen_influx():
        first = raw_http.RawConn(t.port)
        second = raw_http.RawConn(t.port)
        try:
            first.send(b"GET /health?checkid=1 HTTP/1.1\r\nHost: a\r\n\r\n")
            waiting.wait_until(
                lambda: delta(before, Scrape(port), "tarn_health_pings_total") == 1, 10,
                "the first probe's ping")
            second.send(b"GET /health?checkid=2 HTTP/1.1\r\nHost: a\r\n\r\n")
            waiting.wait_until(
                lambda: delta(before, Scrape(port), "tarn_health_shared_probes_total") == 1, 10,
                "the second probe to wait for the next ping")
        except BaseException:
            first.sock.close()
            second.sock.close()
            raise
    with first, second:
        assert first.response()[0] == 200
        assert second.response()[0] == 200
    after = Scrape(port)
    assert delta(before, after, "tarn_health_pings_total") == 2
    assert delta(before, after, "tarn_health_shared_probes_total") == 1
    assert delta(before, after, "tarn_health_ping_failures_total") == 0


def test_histograms_are_cumulative_and_end_at_inf(mx):
    _, port = mx
    raw_http.get(mx[0].port, "/health")
    s = Scrape(port)
    buckets = sorted(((float(dict(k[1])["le"]), v) for k, v in s.samples.items()
                      if k[0] == "tarn_http_request_duration_seconds_bucket"
                      and dict(k[1])["route"] == "/health"))
    assert buckets[-1][0] == math.inf
    counts = [v for _, v in buckets]
    assert counts == sorted(counts) and counts[-1] == s(
        "tarn_http_request_duration_seconds_count", route="/health") > 0


def test_promtool_accepts_the_text(mx, tmp_path):
    promtool = shutil.which("promtool")
    assert promtool, "promtool missing: scripts/deps installs the prometheus package"
    t, port = mx
    raw_http.get(t.port, "/health")
    raw_http.get(t.port, "/nope")
    text = Scrape(port).text
    p = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True,
                       timeout=60)
    assert p.returncode == 0, f"{p.stdout}\n{p.stderr}"


def test_openapi_describes_the_listener(mx):
    import yaml
    doc = yaml.safe_load((environment.REPO / "docs" / "openapi.yaml").read_text())["x-metrics"]
    _, port = mx
    for status, target in [("200", "/metrics"), ("404", "/elsewhere")]:
        got, headers, body = raw_http.get(port, target)
        assert str(got) == status
        (content_type, media), = doc["responses"][status]["content"].items()
        assert headers["content-type"] == content_type
        if "const" in media["schema"]:
            assert body.decode() == media["schema"]["const"]
