"""A store that hangs rather than dies: every request waiting on it is released at its write
deadline (10 s after its head was read), its store calls are cancelled and their connections
closed, and its access line says the answer was not sent. The store's return is seen at once."""

import socket
import time
import uuid

import pytest
import requests

import freeze
import logs
import procfs
import raw_http
import seed
import waiting
from constants import INTERNAL, LOGIN, RUN_ID as U

INTERNAL_LINE = f"X-session: {LOGIN}\r\n"
CAM = f"dl{U}-cam"
REALM = f"dl-realm-{U}"
WRITE_LIMIT = 10.0
# Margins for a loaded 2-core machine: the release comes at the limit, not before it, and well
# before a second limit would have passed.
EARLY, LATE = 0.2, 4.0
DROPPED = "answer not sent: the write limit passed before it was ready"


def connections_to(pid, port):
    """The TCP connections a process holds open to a server port."""
    mine = procfs.socket_inodes(pid)
    return sum(1 for _, remote, state, _, inode in procfs.tcp_sockets()
               if inode in mine and remote == port and state == procfs.TCP_ESTABLISHED)


def send(port, target, headers=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{headers}\r\n".encode())
    return s, time.monotonic()


def released(s, sent):
    """Seconds from sending until the service closed the connection; the close must come
    without a byte of an answer."""
    s.settimeout(WRITE_LIMIT + LATE + 5)
    try:
        data = s.recv(65536)
    except ConnectionResetError:
        data = b""
    elapsed = time.monotonic() - sent
    s.close()
    assert data == b"", data[:200]
    return elapsed


@pytest.fixture(scope="module")
def objects(stores):
    with seed.seeded_objects(f"dl{U}-", [(CAM, REALM, "camera", seed.ONE_BUCKET)]):
        yield


def check_release(t, frozen_store, targets):
    """Sends every target while the store is frozen and checks the release of each."""
    with frozen_store() as port:
        before = connections_to(t.proc.pid, port)
        sent = [send(t.port, target, INTERNAL_LINE) for target in targets]
        freeze.wait_for_request_at(t.proc.pid, port)
        for s, at in sent:
            elapsed = released(s, at)
            assert WRITE_LIMIT - EARLY <= elapsed <= WRITE_LIMIT + LATE, elapsed
        # Every store connection the requests opened is closed, with the store still frozen.
        waiting.wait_until(lambda: connections_to(t.proc.pid, port) <= before, 2.0,
                           lambda: f"{connections_to(t.proc.pid, port)} connections to port {port}")
    for target in targets:
        marker = target.rsplit("m=", 1)[1]
        fields, errors = logs.access_entry_for(t, marker, min_errors=2)
        assert fields["status"] == 504, (fields, errors)
        assert errors[0].startswith(f"Error #01: {DROPPED} (status "), errors
        assert any("context deadline exceeded" in e for e in errors[1:]), errors


def test_frozen_influxdb_releases_requests_at_their_deadline(launch, objects):
    t = launch({"MARIGOLD_LOGIN_HEADER": LOGIN})
    m = uuid.uuid4().hex[:8]
    check_release(t, freeze.frozen_influx, [
        f"/health?checkid=h{m}&m=h{m}",
        f"/health?checkid=i{m}&m=i{m}",
        f"/api/tarn/coveragex?obj={CAM}&startTime=0&endTime=10&m=x{m}",
        f"/api/tarn/usage?obj={CAM}&m=u{m}",
        # Two InfluxDB requests at the same time each: both are given up at the deadline.
        f"/api/tarn/spans?obj={CAM}&startTime=0&endTime=864000&m=p{m}",
        f"/api/tarn/summary?obj={CAM}&startTime=0&endTime=864000&m=y{m}",
    ])
    # The store's return is seen by the next request.
    r = requests.get(t.url("/health?checkid=back"), timeout=10)
    assert r.status_code == 200, r.text
    assert raw_http.get(t.port, f"/api/tarn/usage?obj={CAM}",
                        headers=INTERNAL)[0] == 200
    t.stop()
    t.assert_no_sanitizer_report()


def test_frozen_postgresql_releases_requests_at_their_deadline(launch, objects):
    t = launch({"MARIGOLD_LOGIN_HEADER": LOGIN})
    # One request first, so that the pool holds an idle connection to a backend.
    assert raw_http.get(t.port, f"/api/tarn/coverage?obj={CAM}&startTime=0&endTime=10",
                        headers=INTERNAL)[0] == 200
    m = uuid.uuid4().hex[:8]
    check_release(t, freeze.frozen_postgres, [
        f"/api/tarn/coverage?obj={CAM}&startTime=0&endTime=10&m=c{m}",
        f"/api/tarn/coverage?obj={CAM}&startTime=0&endTime=10&m=d{m}",
        f"/api/tarn/stream?realmId={REALM}&m=s{m}",
    ])
    status, _, body = raw_http.get(t.port, f"/api/tarn/stream?realmId={REALM}",
                                   headers=INTERNAL)
    assert status == 200, body
    t.stop()
    t.assert_no_sanitizer_report()
