"""Start, stop and the failures of the process: channels, texts, exit statuses."""

import os
import pty
import re
import signal
import socket
import subprocess
import threading
import time
import tty

import pytest

import config_dump
import environment
import fakes
import freeze
import logs
import processes
import raw_http
import waiting


def messages(t):
    return [e.get("msg") for e in logs.log_entries(t.stdout())]


def test_start_and_orderly_stop(launch):
    t = launch()
    status, _, _ = raw_http.get(t.port, "/health")
    assert status == 200
    t.stop()
    out = t.stdout()
    # The dump comes first, exactly, with the store settings and the secrets masked.
    env = {k: v for k, v in t.env.items()}
    expected = config_dump.render_dump(config_dump.config_from_env(env))
    assert out.startswith(expected + "\n"), f"expected:\n{expected}\n--- got:\n{out}"
    # Then the log lines, in logfmt since standard output is a file.
    log_lines = [l for l in out[len(expected) + 1:].splitlines() if not l.startswith("[TARN]")]
    assert len(log_lines) == 3, log_lines
    for line, msg in zip(log_lines, ["service started", "service exiting", "service stopped"]):
        entry = logs.check_logfmt_line(line, level="info", msg=msg)
        assert set(entry) == {"time", "level", "msg"}, line
        assert line.endswith(' level=info msg="' + msg + '"'), line
    assert t.stderr() == ""


def _with_underscore(p):
    s = str(p)
    return s[0] + "_" + s[1:]


@pytest.mark.parametrize("form", ["hex", "octal", "underscore", "plus"])
def test_port_forms_pick_the_listening_port(launch, form):
    p = environment.free_port()
    text = {"hex": f"0x{p:X}", "octal": f"0{p:o}", "underscore": _with_underscore(p),
            "plus": f"+{p}"}[form]
    t = launch({"PORT": text}, port=p)
    assert raw_http.get(p, "/health")[0] == 200
    t.stop()


def _reachable(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


def test_host_names_the_listening_address(launch):
    # 127.0.0.1 listens there only; the empty host listens on every local address.
    only = launch({"HOST": "127.0.0.1"})
    assert _reachable("127.0.0.1", only.port)
    assert not _reachable("127.0.0.2", only.port)
    only.stop()

    every = launch({"HOST": ""}, wait=False)
    every.wait_listening(host="127.0.0.1")
    every.wait_for_line("service started")
    assert _reachable("127.0.0.2", every.port)
    assert raw_http.get(every.port, "/health?checkid=v4")[0] == 200
    every.stop()
    # A client reaching the all-addresses listener over IPv4 is logged with its IPv4 address.
    [fields] = [f for f, _ in logs.access_entries(every.stdout()) if "v4" in f["path"]]
    assert fields["client"] == "127.0.0.1"


@pytest.mark.parametrize("case", ["in use", "not local", "port too large", "negative port"])
def test_listen_failure_after_service_started(launch, case):
    holder = socket.socket()
    try:
        overrides = {}
        if case == "in use":
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            overrides["PORT"] = str(holder.getsockname()[1])
        elif case == "not local":
            overrides["HOST"] = "192.0.2.1"  # a documentation address, never assigned here
        elif case == "port too large":
            overrides["PORT"] = "70000"
        else:
            overrides["PORT"] = "-1"
        t = launch(overrides, wait=False)
        rc = t.wait()
        err = t.stderr()
        assert rc == 1, (t.stdout(), err)
        assert err.startswith("Failed to start service: ") and err.endswith("\n"), err
        assert messages(t) == ["service started"]
        t.assert_no_sanitizer_report()
    finally:
        holder.close()


@pytest.fixture
def refused_port():
    with environment.closed_port() as p:
        yield p


@pytest.mark.parametrize("case, context", [
    ("redis unreachable", "create redis connection"),
    ("redis password refused", "create redis connection"),
    ("influxdb unreachable", "ping influxdb cluster"),
    ("influxdb address does not parse", "create influxdb client"),
])
def test_store_connection_failure_at_start(launch, refused_port, case, context):
    overrides = {
        "redis unreachable": {"REDIS_MARIGOLD_REDIS_SERVICE_HOST": "127.0.0.1",
                              "REDIS_MARIGOLD_REDIS_SERVICE_PORT": str(refused_port)},
        "redis password refused": {"REDIS_MARIGOLD_REDIS_SERVICE_PASS": "not-the-password"},
        "influxdb unreachable": {"INFLUX_INFLUXDB_HOST": "127.0.0.1",
                                 "INFLUX_INFLUXDB_PORT": str(refused_port)},
        "influxdb address does not parse": {"INFLUX_INFLUXDB_HOST": "bad host"},
    }[case]
    t = launch(overrides, wait=False)
    rc = t.wait()
    out, err = t.stdout(), t.stderr()
    assert rc == 1, (out, err)
    assert err.startswith("Failed to start service: ") and err.endswith("\n"), err
    # The detailed form: the store's error, then the context and the stack where it was added.
    assert re.search(r"\n" + re.escape(context) + r"\n[^\n]+\n\t[^\n]+:\d+", err), err
    assert config_dump.extract_dump(out) is not None
    assert "service started" not in out
    assert messages(t) == []
    t.assert_no_sanitizer_report()


@pytest.fixture
def redis_with_password(tmp_path):
    """A Redis 7 of its own that requires a password (the shared one has none)."""
    port = environment.free_port()
    password = "pass word'\\x"
    conf = tmp_path / "redis.conf"
    conf.write_text(f"port {port}\nbind 127.0.0.1\nsave \"\"\nappendonly no\n"
                    f"dir \"{tmp_path}\"\nrequirepass \"pass word'\\\\x\"\n")
    proc = subprocess.Popen(["redis-server", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        def up():
            assert proc.poll() is None, "redis-server exited"
            return _reachable("127.0.0.1", port)
        waiting.wait_until(up, 20, "redis-server to listen")
        yield port, password
    finally:
        proc.terminate()
        proc.wait(10)


@pytest.mark.parametrize("given, starts", [("right", True), ("missing", False), ("wrong", False)])
def test_redis_password(launch, redis_with_password, given, starts):
    port, password = redis_with_password
    overrides = {"REDIS_MARIGOLD_REDIS_SERVICE_HOST": "127.0.0.1",
                 "REDIS_MARIGOLD_REDIS_SERVICE_PORT": str(port),
                 "REDIS_MARIGOLD_REDIS_SERVICE_PASS": {"right": password, "missing": "",
                                                       "wrong": "nope"}[given]}
    t = launch(overrides, wait=starts)
    if starts:
        assert raw_http.get(t.port, "/health")[0] == 200
        t.stop()
    else:
        assert t.wait() == 1
        assert re.search(r"\ncreate redis connection\n", t.stderr()), t.stderr()
        assert "service started" not in t.stdout()


def test_influxdb_ping_answer_other_than_204_fails_start(launch):
    body = "no leader <yet> & retry"
    with fakes.FakeInflux([(502, body)]) as fake:
        t = launch({"INFLUX_INFLUXDB_HOST": "127.0.0.1", "INFLUX_INFLUXDB_PORT": str(fake.port)},
                   wait=False)
        rc = t.wait()
    err = t.stderr()
    assert rc == 1, (t.stdout(), err)
    assert err.startswith("Failed to start service: "), err
    # The body is the inner error's text; the context follows it.
    assert re.search(re.escape(body) + r".*\nping influxdb cluster\n[^\n]+\n\t[^\n]+:\d+", err,
                     re.S), err
    assert "service started" not in t.stdout()
    # What the ping looks like from the store's side.
    assert fake.requests, "no ping reached the fake InfluxDB"
    ping = fake.requests[0]
    assert ping["path"] == "/ping?wait_for_leader=5s"
    assert ping["headers"].get("user-agent") == "InfluxDBClient"
    assert "authorization" not in ping["headers"]
    t.assert_no_sanitizer_report()


def test_postgresql_down_at_start_does_not_stop_the_start(launch, store_control):
    store_control.stop("postgres")
    try:
        t = launch()
        assert raw_http.get(t.port, "/health")[0] == 200
        t.stop()
    finally:
        store_control.start("postgres")


def _health_in_thread(port, result):
    def run():
        try:
            result["answer"] = raw_http.get(port, "/health?checkid=inflight", timeout=30)
        except Exception as e:  # noqa: BLE001 - the test reads what happened
            result["error"] = e
    th = threading.Thread(target=run, daemon=True)
    th.start()
    return th


def test_interrupt_lets_the_request_in_progress_finish(launch, stores):
    t = launch()
    # An idle keep-alive connection, which the stop closes.
    idle = socket.create_connection(("127.0.0.1", t.port), timeout=5)
    idle.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    assert raw_http.recv_response(idle)[0] == 200

    def refused():
        try:
            socket.create_connection(("127.0.0.1", t.port), timeout=1).close()
        except (ConnectionRefusedError, ConnectionResetError):
            return True
        return False

    result = {}
    with freeze.frozen_influx() as influx_port:
        th = _health_in_thread(t.port, result)
        freeze.wait_for_request_at(t.proc.pid, influx_port)
        # The request now waits on the frozen InfluxDB; everything below must happen within the
        # stop's 5 s, and it takes well under a second.
        t.interrupt()
        t.wait_for_line("service stopped", timeout=3)
        # No new connection is accepted once the stop has begun.
        waiting.wait_until(refused, 3, "new connections to be refused")
        assert raw_http.wait_closed(idle, 3) is not None, \
            "the idle keep-alive connection was not closed by the stop"
        # Further interrupts have no effect: the signal stays pending, unhandled.
        t.interrupt()
        waiting.wait_until(lambda: not t.alive() or processes.signal_pending(t.proc.pid,
                                                                             signal.SIGINT),
                           3, "the second SIGINT to arrive")
        assert t.alive(), "the stop did not wait for the request in progress"
    # InfluxDB answers now; the answer still goes out and the stop completes in order.
    th.join(15)
    rc = t.wait(15)
    idle.close()
    assert "error" not in result, result
    status, _, body = result["answer"]
    assert (status, body) == (200, b'{"checkid":"inflight","error":""}')
    assert rc == 0, (t.stdout(), t.stderr())
    assert messages(t) == ["service started", "service exiting", "service stopped"]
    assert any(f["path"] == "/health?checkid=inflight" and f["status"] == 200
               for f, _ in logs.access_entries(t.stdout()))
    t.assert_no_sanitizer_report()


def test_request_past_the_deadline_fails_the_stop(launch, stores):
    t = launch()
    result = {}
    with freeze.frozen_influx() as influx_port:
        th = _health_in_thread(t.port, result)
        freeze.wait_for_request_at(t.proc.pid, influx_port)
        sent = time.monotonic()
        t.interrupt()
        rc = t.wait(20)
        took = time.monotonic() - sent
    th.join(15)
    lines = t.stdout().splitlines()
    assert rc == 1, (t.stdout(), t.stderr())
    # A lower bound only: a loaded machine makes the stop later, never earlier.
    assert took >= 4.0, f"the stop gave up after {took:.1f}s, before its 5 s deadline"
    fatal = logs.check_logfmt_line(lines[-1], level="fatal")
    assert fatal["msg"].startswith("Error stopping service: "), lines[-1]
    assert messages(t)[:-1] == ["service started", "service exiting", "service stopped"]
    assert "answer" not in result or result["answer"][0] != 200


def test_sigterm_keeps_its_default_effect(launch):
    t = launch()
    t.proc.send_signal(signal.SIGTERM)
    assert t.wait(15) == -signal.SIGTERM
    assert "service exiting" not in t.stdout()


def test_terminal_output_uses_the_coloured_form(launch, tmp_path):
    master, slave = pty.openpty()
    tty.setraw(slave)
    t = launch({"TERM": "xterm"}, stdout=slave, wait=False)
    os.close(slave)
    sink = open(t.out_path, "wb", buffering=0)

    def copy():
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            sink.write(data)
    reader = threading.Thread(target=copy, daemon=True)
    reader.start()
    try:
        t.wait_listening()
        t.wait_for_line("service started")
        assert raw_http.get(t.port, "/health?checkid=tty")[0] == 200
        access = t.wait_for_line("checkid=tty")
        t.interrupt()
        assert t.wait(15) == 0, t.stderr()
        t.wait_for_line("service stopped", timeout=5)
    finally:
        t.kill()
        reader.join(5)
        os.close(master)
        sink.close()
    out = t.stdout()
    assert out.startswith("Config: {\n"), out[:200]
    for msg in ("service started", "service exiting", "service stopped"):
        pat = r"^\x1b\[36mINFO\x1b\[0m\[\d{4}\] " + re.escape(msg) + " " * (44 - len(msg)) + " $"
        assert any(re.match(pat, l) for l in out.splitlines()), \
            f"no coloured line for {msg!r}:\n{out!r}"
    assert logs.ANSI_RE.search(access), f"access line without colour: {access!r}"
    plain = logs.parse_access(logs.ANSI_RE.sub("", access))
    assert plain and plain["status"] == 200 and plain["method"] == "GET", repr(access)
    t.assert_no_sanitizer_report()


def test_answer_later_than_the_write_timeout_loses_its_connection(launch, stores):
    """The write limit runs from the end of the request's headers: a handler that needs longer
    than 10 s gets no answer out, only a connection closed at the limit, while the store it
    waits on is still frozen."""
    t = launch()
    with socket.create_connection(("127.0.0.1", t.port), timeout=5) as s:
        with freeze.frozen_influx() as influx_port:
            sent = time.monotonic()
            s.sendall(b"GET /health?checkid=slow HTTP/1.1\r\nHost: x\r\n\r\n")
            freeze.wait_for_request_at(t.proc.pid, influx_port)
            # Closed at the limit, with a margin for a loaded machine; never answered.
            s.settimeout(15)
            data = b""
            try:
                while chunk := s.recv(65536):
                    data += chunk
            except ConnectionResetError:
                pass
            except socket.timeout:
                pytest.fail(f"the connection is still open 15 s after the request ({data!r})")
            elapsed = time.monotonic() - sent
    assert data == b"", data
    assert elapsed >= 9.8, f"closed {elapsed:.2f} s after the request, before the limit"
    # The service itself is unharmed.
    assert raw_http.get(t.port, "/health")[0] == 200
