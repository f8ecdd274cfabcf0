"""The HTTP front: health, unmatched paths, redirects, the access log, limits and timeouts."""

import json
import socket
import threading
import time
import uuid

import pytest
import requests

import fakes
import logs
import raw_http
import reports
import waiting
from constants import DB_MESSAGE


def uid():
    return uuid.uuid4().hex[:12]


def access_line_for(t, marker, timeout=5.0):
    """The access entry (fields, error lines) whose path holds marker; waits for it."""
    def find(out):
        for fields, errors in logs.access_entries(out):
            if marker in fields["raw_path"]:
                return fields, errors
        return None
    return t.wait_for(find, timeout, f"an access line with {marker!r}")


# ---------------------------------------------------------------- health


@pytest.mark.parametrize("query, checkid", [
    ("", ""),
    ("?checkid=abc", "abc"),
    ("?checkid=", ""),
    ("?other=1", ""),
    ("?checkid=a+b", "a b"),
    ("?checkid=a%2Bb%20c", "a+b c"),
    ("?checkid=first&checkid=second", "first"),
    ("?x=1&checkid=%C3%A9t%C3%A9", "\u00e9t\u00e9"),
    ("?checkid=%22q%22%5C%0A%09", '"q"\\\n\t'),
])
def test_health_answers_checkid(service, query, checkid):
    r = requests.get(service.url("/health" + query), timeout=10)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "application/json; charset=utf-8"
    assert r.content == ('{"checkid":' + reports.json_string(checkid) + ',"error":""}').encode()


@pytest.mark.parametrize("query, raw", [
    ("?checkid=%3Ca%26b%3E", r'"\u003ca\u0026b\u003e"'),
    ("?checkid=<a&b>", r'"\u003ca"'),  # the raw "&" ends the parameter
    ("?checkid=%E2%80%A8%E2%80%A9", r'"\u2028\u2029"'),
])
def test_health_json_escapes(service, query, raw):
    status, _, body = raw_http.get(service.port, "/health" + query)
    assert status == 200
    assert body == ('{"checkid":' + raw + ',"error":""}').encode()


@pytest.mark.parametrize("query", ["?checkid=%FF", "?checkid=%C3", "?checkid=a%ED%A0%80b"])
def test_health_invalid_utf8_becomes_replacement(service, query):
    status, _, body = raw_http.get(service.port, "/health" + query)
    assert status == 200
    value = json.loads(body)["checkid"]
    assert value.replace("\ufffd", "") in ("", "ab") and "\ufffd" in value, body
    body.decode("utf-8")  # the body itself is valid UTF-8


@pytest.mark.parametrize("query", ["?checkid=%zz", "?checkid=%", "?checkid=%4", "?%%%=1&checkid=x"])
def test_health_malformed_query_does_not_hurt(service, query):
    status, _, body = raw_http.get(service.port, "/health" + query)
    assert status == 200, body
    assert set(json.loads(body)) == {"checkid", "error"}


# ---------------------------------------------------------------- unmatched paths


@pytest.mark.parametrize("method, path", [
    ("POST", "/health"), ("PUT", "/health"), ("DELETE", "/health"), ("PATCH", "/health"),
    ("OPTIONS", "/health"), ("GET", "/Health"), ("GET", "/HEALTH"), ("GET", "/"),
    ("GET", "/api/tarn/other"), ("GET", "/api/tarn"), ("GET", "/healthz"),
    ("GET", "/health/x"), ("POST", "/health/"), ("GET", "/api/tarn/other?checkid=1"),
])
def test_unmatched_requests_get_404(service, method, path):
    marker = uid()
    target = path + ("&" if "?" in path else "?") + "m=" + marker
    status, headers, body = raw_http.get(service.port, target, method=method)
    assert status == 404
    assert body == b"404 page not found"
    assert headers["content-type"].split(";")[0] == "text/plain"
    fields, errors = access_line_for(service, marker)
    assert (fields["status"], fields["method"], fields["path"]) == (404, method, target)
    assert errors == []


def test_head_is_not_routed(service):
    status, _, _ = raw_http.get(service.port, "/health", method="HEAD")
    assert status == 404


# ---------------------------------------------------------------- trailing slash


@pytest.mark.parametrize("target, prefix, location", [
    ("/health/", None, "/health"),
    ("/health/?checkid=a%20b&x=1", None, "/health?checkid=a%20b&x=1"),
    ("/health/", "/a<b>//c", "/ab/c/health"),
    ("/health/?checkid=1", "/api/v1", "/api/v1/health?checkid=1"),
    ("/health/", "/p-1 %2F.q", "/p-12Fq/health"),
])
def test_trailing_slash_redirects(service, target, prefix, location):
    headers = {"X-Forwarded-Prefix": prefix} if prefix is not None else {}
    status, h, _ = raw_http.get(service.port, target, headers=headers)
    assert status == 301
    assert h["location"] == location


def test_redirect_is_not_logged(service):
    marker = uid()
    assert raw_http.get(service.port, f"/health/?checkid={marker}")[0] == 301
    follow = uid()
    assert raw_http.get(service.port, f"/health?checkid={follow}")[0] == 200
    access_line_for(service, follow)
    assert marker not in service.stdout()


# ---------------------------------------------------------------- access log


@pytest.mark.parametrize("headers, client", [
    ({}, "127.0.0.1"),
    ({"X-Forwarded-For": "203.0.113.7"}, "203.0.113.7"),
    ({"X-Forwarded-For": "203.0.113.7, 198.51.100.2"}, "203.0.113.7"),
    ({"X-Forwarded-For": "2001:db8::1"}, "2001:db8::1"),
    ({"X-Forwarded-For": "203.0.113.7, bogus", "X-Real-IP": "198.51.100.9"}, "198.51.100.9"),
    ({"X-Forwarded-For": "bogus"}, "127.0.0.1"),
    ({"X-Real-IP": "198.51.100.9"}, "198.51.100.9"),
    ({"X-Forwarded-For": "198.51.100.3", "X-Real-IP": "198.51.100.9"}, "198.51.100.3"),
])
def test_access_line_client_address(service, headers, client):
    marker = uid()
    before = time.time()
    assert raw_http.get(service.port, f"/health?checkid={marker}", headers=headers)[0] == 200
    fields, errors = access_line_for(service, marker)
    assert fields["client"] == client
    assert (fields["status"], fields["method"]) == (200, "GET")
    assert fields["path"] == f"/health?checkid={marker}"
    assert errors == []
    logged = time.mktime(time.strptime(fields["time"], "%Y/%m/%d - %H:%M:%S"))
    assert before - 60 <= logged <= time.time() + 60, "the time is not the local time"


def test_access_line_quotes_the_path(service):
    marker = uid()
    target = f'/health?m={marker}&q=a"b\\c'
    status, _, _ = raw_http.get(service.port, target)
    assert status == 200
    fields, _ = access_line_for(service, marker)
    assert fields["raw_path"] == '"' + target.replace("\\", "\\\\").replace('"', '\\"') + '"'


def test_one_access_line_per_request(service):
    marker = uid()
    with requests.Session() as s:
        for i in range(5):
            assert s.get(service.url(f"/health?checkid={marker}-{i}"), timeout=10).status_code == 200
    access_line_for(service, f"{marker}-4")
    paths = [f["path"] for f, _ in logs.access_entries(service.stdout()) if marker in f["path"]]
    assert paths == [f"/health?checkid={marker}-{i}" for i in range(5)]


# ---------------------------------------------------------------- connection handling


def _request_with_header(port, size):
    value = "v" * size
    req = (f"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: {value}\r\nConnection: close\r\n\r\n"
           .encode())
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        try:
            s.sendall(req)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return raw_http.recv_response(s)[0]


def test_request_head_limit(service):
    assert _request_with_header(service.port, 60 * 1024) == 200
    assert _request_with_header(service.port, 70 * 1024) == 431
    # Around the 65536-byte limit: a head of exactly 65536 bytes with its closing blank line is
    # served; one of 65537 bytes without its blank line is refused.
    fixed = len(b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: \r\nConnection: close\r\n\r\n")
    assert _request_with_header(service.port, 65536 - fixed) == 200
    assert _request_with_header(service.port, 65536 - fixed + 3) == 431
    assert raw_http.get(service.port, "/health")[0] == 200


def test_pipelined_requests_are_answered_in_order(service):
    with raw_http.RawConn(service.port) as c:
        c.send(b"GET /health?checkid=p1 HTTP/1.1\r\nHost: x\r\n\r\n"
               b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
               b"GET /health?checkid=p3 HTTP/1.1\r\nHost: x\r\n\r\n")
        got = [(status, body) for status, _, body in (c.response() for _ in range(3))]
    assert got == [(200, b'{"checkid":"p1","error":""}'), (404, b"404 page not found"),
                   (200, b'{"checkid":"p3","error":""}')]


def test_connections_are_timed_out(service):
    """A request that never ends, one sent a byte a second, and an idle keep-alive connection
    are all closed by the server (10 s each); they run side by side."""
    results = {}

    def partial():
        with socket.create_connection(("127.0.0.1", service.port), timeout=5) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
            results["partial"] = raw_http.wait_closed(s, 15)

    def drip():
        req = b"GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 30 + b"\r\n\r\n"
        start = time.monotonic()
        with socket.create_connection(("127.0.0.1", service.port), timeout=5) as s:
            for b in req:
                try:
                    s.sendall(bytes([b]))
                except OSError:
                    results["drip"] = time.monotonic() - start
                    return
                s.settimeout(1.0)
                try:
                    data = s.recv(65536)
                    if not data or not data.startswith(b"HTTP/1.1 2"):
                        results["drip"] = time.monotonic() - start
                        return
                    results["drip"] = "answered"
                    return
                except socket.timeout:
                    pass
                except OSError:
                    results["drip"] = time.monotonic() - start
                    return
                if time.monotonic() - start > 15:
                    results["drip"] = None
                    return
            results["drip"] = "answered"

    def idle():
        with socket.create_connection(("127.0.0.1", service.port), timeout=5) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            first = raw_http.recv_response(s)[0]
            # Idle for well under the 10 s keep-alive limit: the connection still serves.
            time.sleep(3)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            second = raw_http.recv_response(s)[0]
            results["keepalive"] = (first, second)
            results["idle"] = raw_http.wait_closed(s, 15)

    threads = [threading.Thread(target=f) for f in (partial, drip, idle)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(40)
    assert results.get("keepalive") == (200, 200), results
    for name in ("partial", "drip", "idle"):
        took = results.get(name)
        assert isinstance(took, float), f"{name}: connection not closed within 15 s ({took})"
        assert took >= 5, f"{name}: closed after {took:.1f}s, long before the 10 s timeout"
    assert raw_http.get(service.port, "/health")[0] == 200


CLIENT_ERRORS = set(range(400, 500))
# (raw bytes, statuses allowed besides closing the connection without an answer)
MALFORMED = [
    (b"GARBAGE\r\n\r\n", CLIENT_ERRORS),
    (b"GET\r\n\r\n", CLIENT_ERRORS),
    (b"GET /health HTTP/9.9\r\nHost: x\r\n\r\n", CLIENT_ERRORS | {200, 505}),
    (b"GET /health HTTP/1.1\r\nNoColonHere\r\n\r\n", CLIENT_ERRORS),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nBad\x00Name: v\r\n\r\n", CLIENT_ERRORS),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n", CLIENT_ERRORS | {200}),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", CLIENT_ERRORS),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     CLIENT_ERRORS),
    (b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n",
     CLIENT_ERRORS | {200}),
    (b"GET /h\xffealth HTTP/1.1\r\nHost: x\r\n\r\n", CLIENT_ERRORS),
    (b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", CLIENT_ERRORS),
    (b"GET health HTTP/1.1\r\nHost: x\r\n\r\n", CLIENT_ERRORS),
    (b"GET " + b"/" * 70000 + b" HTTP/1.1\r\nHost: x\r\n\r\n", CLIENT_ERRORS),
    (b"\r\n\r\n\r\n", CLIENT_ERRORS),
    (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\x00" * 64, CLIENT_ERRORS),
]


@pytest.mark.parametrize("raw, allowed", MALFORMED, ids=[repr(r[:30]) for r, _ in MALFORMED])
def test_malformed_requests_get_an_answer_or_a_close(service, raw, allowed):
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        try:
            status, _, _, _ = raw_http.recv_response(s, timeout=15)
            assert status in allowed, status
        except ConnectionError:
            pass  # closed without an answer
    assert service.alive()
    assert raw_http.get(service.port, "/health")[0] == 200


# ---------------------------------------------------------------- health failures


def test_health_with_influxdb_down(launch, store_control):
    t = launch()
    store_control.stop("influx")
    try:
        marker = uid()
        r = requests.get(t.url(f"/health?checkid={marker}"), timeout=30)
        assert r.status_code == 500
        assert r.headers["Content-Type"] == "application/json; charset=utf-8"
        body = r.json()
        assert list(body) == ["code", "debug", "error"], r.text
        assert body["code"] == 11031
        assert body["error"] == DB_MESSAGE
        assert list(body["debug"]) == ["message", "stack"], r.text
        message = body["debug"]["message"]
        assert message and body["debug"]["stack"].startswith(message), r.text
        fields, errors = access_line_for(t, marker)
        assert fields["status"] == 500
        assert errors == [f"Error #01: {message}"]
    finally:
        store_control.start("influx")
    # The client reaches the store again once it is back.
    waiting.wait_until(lambda: raw_http.get(t.port, "/health")[0] == 200, 30,
                       "health to recover after InfluxDB came back", interval=0.5)
    t.stop()


def test_health_with_influxdb_answering_other_than_204(launch):
    with fakes.FakeInflux([(204, ""), (503, "leader not ready")]) as fake:
        t = launch({"INFLUX_INFLUXDB_HOST": "127.0.0.1", "INFLUX_INFLUXDB_PORT": str(fake.port)})
        marker = uid()
        r = requests.get(t.url(f"/health?checkid={marker}"), timeout=30)
        assert r.status_code == 500, r.text
        body = r.json()
        assert body["code"] == 11031
        assert "leader not ready" in body["debug"]["message"], r.text
        fields, errors = access_line_for(t, marker)
        assert errors == [f"Error #01: {body['debug']['message']}"]
        assert [q["path"] for q in fake.requests] == ["/ping?wait_for_leader=5s"] * 2
        t.stop()
