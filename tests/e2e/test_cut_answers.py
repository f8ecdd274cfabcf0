"""An answer that the write limit ends while it is being written (a caller that reads too slowly)
is a failure in the access line and in the metrics: status 504, then an `Error #01:` line with
the status that was sent and how many bytes of the body went out of how many."""

import re
import socket

import pytest

import environment
import logs
import processes
import seed
from constants import LOGIN, RUN_ID as U
from test_metrics import Scrape

REALM = f"cut-realm-{U}"
PREFIX = f"cut{U}-"
CAMERA = PREFIX + "cam"
T0 = 1700000000
# An answer of about 7.5 MB: more than the service's send buffer (at most 4 MiB here) and the
# caller's receive buffer hold together, so that a caller that stops reading holds up the write.
CHUNKS = 240_000
BATCH = 40_000  # points per write, below InfluxDB's limit on a request's body
ROUTE = "/api/tarn/coveragex"
CUT = re.compile(r"^Error #01: answer cut: the write limit passed after (\d+) of (\d+) bytes "
                 r"of its body \(status 200 sent\)$")


@pytest.fixture(scope="module")
def data(stores):
    with seed.seeded_objects(PREFIX, [(CAMERA, REALM, "camera", seed.ONE_BUCKET)]):
        for first in range(0, CHUNKS, BATCH):
            seed.write_jobs([seed.job_line(CAMERA, T0 + 10 * i, str(i % 2), 1_000_000 + i,
                                           realmid=REALM)
                             for i in range(first, min(first + BATCH, CHUNKS))])
        yield
        seed.drop_jobs([CAMERA])


@pytest.fixture(scope="module")
def served(data, tmp_path_factory, tarn_bin):
    """The service with its metrics on; gives (service, metrics port)."""
    port = environment.free_port()
    overrides = {"MARIGOLD_LOGIN_HEADER": LOGIN, "TARN_METRICS_ADDR": f"127.0.0.1:{port}"}
    with processes.serving(tmp_path_factory.mktemp("cut"), overrides) as t:
        yield t, port


def target(marker):
    return f"{ROUTE}?obj={CAMERA}&startTime={T0}&endTime={T0 + 10 * CHUNKS}&m={marker}"


def ask(port, marker, rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {target(marker)} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-session: {LOGIN}\r\n"
              "\r\n".encode())
    return s


def read_all(s):
    """Everything the connection delivers until its end: (Content-Length, body bytes)."""
    s.settimeout(30)
    data = b""
    while True:
        try:
            chunk = s.recv(1 << 16)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and length, head[:300]
    return int(length[1]), len(body)


def test_an_answer_cut_by_the_write_limit_is_a_failure(served):
    t, metrics_port = served
    before = Scrape(metrics_port)
    # A caller that reads nothing of its answer until the service has given up on it.
    stalled = ask(t.port, "stalled", rcvbuf=4096)
    fields, errors = logs.access_entry_for(t, "m=stalled", timeout=40, min_errors=1)
    length, received = read_all(stalled)
    assert fields["status"] == 504, (fields, errors)
    assert len(errors) == 1, errors
    m = CUT.match(errors[0])
    assert m, errors
    written, total = int(m[1]), int(m[2])
    assert total == length > 0
    # What the caller got is what the service wrote, which is not the whole body.
    assert received <= written < total, (received, written, total)
    # Its time runs to the cut, past the write limit.
    elapsed = re.fullmatch(r"(\d+(?:\.\d+)?)s", fields["elapsed"])
    assert elapsed and float(elapsed[1]) >= 10.0, fields

    after = Scrape(metrics_port)
    requests = "tarn_http_requests_total"
    assert after(requests, route=ROUTE, status="504") - before(requests, route=ROUTE,
                                                               status="504") == 1
    assert after(requests, route=ROUTE, status="200") == before(requests, route=ROUTE,
                                                                status="200")


def test_a_whole_answer_stays_a_success(served):
    t, _ = served
    length, received = read_all(ask(t.port, "whole"))
    assert received == length
    fields, errors = logs.access_entry_for(t, "m=whole")
    assert fields["status"] == 200 and errors == [], (fields, errors)
