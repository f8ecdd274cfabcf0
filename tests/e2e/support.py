"""Helpers for the end-to-end tests: the tarn-api process, raw HTTP, log parsing, stores."""

import contextlib
import http.server
import json
import os
import pathlib
import re
import shlex
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import uuid

import seed
from procfs import (TCP_ESTABLISHED, children, pid_listening_on, socket_inodes, tcp_sockets,
                    thread_states)

HERE = pathlib.Path(__file__).resolve().parent
REPO = pathlib.Path(os.environ.get("TARN_REPO_ROOT") or HERE.parent.parent).resolve()
BIN = os.environ.get("TARN_API_BIN") or str(REPO / "build-test" / "tarn-api")
STORES_SCRIPT = REPO / "scripts" / "stores"

# What scripts/test (or our own start of scripts/stores) exports for the service.
STORE_VARS = [
    "DB_MARIGOLD_DB_SERVICE_HOST",
    "DB_MARIGOLD_DB_SERVICE_PORT",
    "DB_MARIGOLD_DB_SERVICE_USER",
    "DB_MARIGOLD_DB_SERVICE_PASS",
    "DB_MARIGOLD_DB_SERVICE_DATABASE",
    "DB_PGSSLMODE",
    "REDIS_MARIGOLD_REDIS_SERVICE_HOST",
    "REDIS_MARIGOLD_REDIS_SERVICE_PORT",
    "REDIS_MARIGOLD_REDIS_SERVICE_PASS",
    "INFLUX_INFLUXDB_HOST",
    "INFLUX_INFLUXDB_PORT",
    "INFLUX_INFLUXDB_DBNAME",
]
# The minimum that tells the stores are running.
REQUIRED_STORE_VARS = [
    "DB_MARIGOLD_DB_SERVICE_HOST",
    "DB_MARIGOLD_DB_SERVICE_PORT",
    "REDIS_MARIGOLD_REDIS_SERVICE_HOST",
    "REDIS_MARIGOLD_REDIS_SERVICE_PORT",
    "INFLUX_INFLUXDB_HOST",
    "INFLUX_INFLUXDB_PORT",
]
# Sanitizer settings of the test run reach the service; they are not configuration of it.
PASSTHROUGH = ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH",
               "TSAN_OPTIONS"]

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "SUMMARY: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer")

START_TIMEOUT = 30.0  # sanitizer builds start slowly on a loaded two-core machine


# ---------------------------------------------------------------- environment


def base_env(overrides=None):
    """A clean environment: PATH, sanitizer settings and the given overrides (None removes)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
    for k in PASSTHROUGH:
        if k in os.environ:
            env[k] = os.environ[k]
    for k, v in (overrides or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def store_env(overrides=None):
    """base_env with the store variables of this test session."""
    env = {k: os.environ[k] for k in STORE_VARS if k in os.environ}
    env.update(overrides or {})
    return base_env(env)


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def closed_port():
    """A loopback port that refuses connections: bound (so nobody takes it), never listening."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    try:
        yield s.getsockname()[1]
    finally:
        s.close()


def parse_exports(text):
    """`export VAR=value` lines (shell-quoted) into a dict."""
    out = {}
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("export "):
            continue
        for word in shlex.split(line)[1:]:
            if "=" in word:
                k, v = word.split("=", 1)
                out[k] = v
    return out


def stores_cmd(*args, timeout=120):
    """Runs scripts/stores with the session's TARN_STORES_DIR."""
    env = dict(os.environ)
    return subprocess.run([str(STORES_SCRIPT), *args], env=env, capture_output=True, text=True,
                          timeout=timeout, check=True)


# ---------------------------------------------------------------- the process


class Tarn:
    """One tarn-api process with its standard output and error captured to files."""

    def __init__(self, workdir, env, args=(), port=None, host="127.0.0.1", stdout=None):
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.env = env
        self.port = port
        self.host = host
        self.out_path = self.workdir / "stdout.txt"
        self.err_path = self.workdir / "stderr.txt"
        self._out = open(self.out_path, "wb") if stdout is None else None
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([BIN, *args], env=env, stdin=subprocess.DEVNULL,
                                     stdout=self._out if stdout is None else stdout,
                                     stderr=self._err, close_fds=True)

    # -- output

    def stdout(self):
        try:
            return self.out_path.read_bytes().decode("utf-8", "surrogateescape")
        except FileNotFoundError:
            return ""

    def stderr(self):
        return self.err_path.read_bytes().decode("utf-8", "surrogateescape")

    def lines(self):
        return self.stdout().splitlines()

    def wait_for(self, predicate, timeout=10.0, what="condition"):
        """Polls predicate(stdout text) until it gives a true value; returns that value."""
        deadline = time.monotonic() + timeout
        while True:
            got = predicate(self.stdout())
            if got:
                return got
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}\n--- stdout:\n"
                                     f"{self.stdout()[-4000:]}\n--- stderr:\n{self.stderr()[-4000:]}")
            time.sleep(0.05)

    def wait_for_line(self, needle, timeout=10.0):
        def find(text):
            for line in text.splitlines():
                if needle in line:
                    return line
            return None
        return self.wait_for(find, timeout, repr(needle))

    # -- lifecycle

    def alive(self):
        return self.proc.poll() is None

    def wait_listening(self, timeout=START_TIMEOUT, host=None):
        host = host or self.host or "127.0.0.1"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                raise AssertionError(f"tarn-api exited with {self.proc.returncode} before listening"
                                     f"\n--- stdout:\n{self.stdout()[-4000:]}\n--- stderr:\n"
                                     f"{self.stderr()[-4000:]}")
            try:
                with socket.create_connection((host, self.port), timeout=1):
                    return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"tarn-api not listening on {host}:{self.port} after {timeout}s"
                             f"\n--- stdout:\n{self.stdout()[-4000:]}\n--- stderr:\n"
                             f"{self.stderr()[-4000:]}")

    def wait(self, timeout=START_TIMEOUT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"tarn-api still running after {timeout}s\n--- stdout:\n"
                                 f"{self.stdout()[-4000:]}\n--- stderr:\n{self.stderr()[-4000:]}")

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def stop(self, timeout=15.0):
        """SIGINT and wait; asserts the orderly stop (status 0, stop lines, no sanitizer report)."""
        self.interrupt()
        rc = self.wait(timeout)
        assert rc == 0, f"exit status {rc}\n--- stdout:\n{self.stdout()[-4000:]}\n--- stderr:\n" \
                        f"{self.stderr()[-4000:]}"
        self.assert_no_sanitizer_report()
        msgs = [e.get("msg") for e in log_entries(self.stdout())]
        assert msgs[-2:] == ["service exiting", "service stopped"], msgs
        return rc

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait(10)

    def close(self):
        self.kill()
        for f in (self._out, self._err):
            if f:
                f.close()

    def assert_no_sanitizer_report(self):
        err = self.stderr()
        for marker in SANITIZER_MARKERS:
            assert marker not in err, f"sanitizer report on stderr:\n{err[-6000:]}"

    # -- HTTP

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def run_tarn(env, args=(), timeout=START_TIMEOUT):
    """Runs tarn-api to its end; returns (status, stdout, stderr) as text."""
    p = subprocess.run([BIN, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout)
    return (p.returncode, p.stdout.decode("utf-8", "surrogateescape"),
            p.stderr.decode("utf-8", "surrogateescape"))


def assert_no_sanitizer_report(err):
    for marker in SANITIZER_MARKERS:
        assert marker not in err, f"sanitizer report on stderr:\n{err[-6000:]}"


# ---------------------------------------------------------------- logfmt lines

LOGFMT_TIME_RE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)$")
BARE_RE = re.compile(r"[A-Za-z0-9\-._/@^+]*$")
_ESC = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v", '"': '"',
        "\\": "\\"}


def parse_logfmt(line):
    """[(key, value, quoted)] of one logfmt line; raises ValueError on a malformed line."""
    pairs = []
    i, n = 0, len(line)
    while i < n:
        m = re.compile(r"([^=\s]+)=").match(line, i)
        if not m:
            raise ValueError(f"no key at {i}: {line!r}")
        key = m.group(1)
        i = m.end()
        if i < n and line[i] == '"':
            i += 1
            buf = []
            while True:
                if i >= n:
                    raise ValueError(f"unterminated quote: {line!r}")
                c = line[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\":
                    e = line[i + 1]
                    if e in _ESC:
                        buf.append(_ESC[e])
                        i += 2
                    elif e == "x":
                        buf.append(bytes([int(line[i + 2:i + 4], 16)]).decode("latin-1"))
                        i += 4
                    elif e == "u":
                        buf.append(chr(int(line[i + 2:i + 6], 16)))
                        i += 6
                    elif e == "U":
                        buf.append(chr(int(line[i + 2:i + 10], 16)))
                        i += 10
                    else:
                        raise ValueError(f"bad escape \\{e}: {line!r}")
                else:
                    buf.append(c)
                    i += 1
            pairs.append((key, "".join(buf), True))
        else:
            j = line.find(" ", i)
            j = n if j < 0 else j
            pairs.append((key, line[i:j], False))
            i = j
        if i < n:
            if line[i] != " ":
                raise ValueError(f"expected a blank at {i}: {line!r}")
            i += 1
    return pairs


def is_log_line(line):
    return line.startswith("time=")


def log_entries(stdout):
    """The logfmt entries of the output, as dicts (access lines and the dump are skipped)."""
    out = []
    for line in complete_lines(stdout):
        if is_log_line(line):
            out.append({k: v for k, v, _ in parse_logfmt(line)})
    return out


def check_logfmt_line(line, level=None, msg=None):
    """Checks the shape of a logfmt line and returns its pairs."""
    pairs = parse_logfmt(line)
    keys = [k for k, _, _ in pairs]
    assert keys[:2] == ["time", "level"], line
    rest = keys[2:]
    if rest and rest[0] == "msg":
        rest = rest[1:]
    assert rest == sorted(rest, key=lambda s: s.encode()), f"fields not sorted: {line}"
    assert LOGFMT_TIME_RE.match(pairs[0][1]), line
    for k, v, quoted in pairs:
        needs_quotes = not BARE_RE.match(v)
        assert quoted == needs_quotes, f"value of {k} quoted={quoted}, expected {needs_quotes}: {line}"
    d = {k: v for k, v, _ in pairs}
    if level is not None:
        assert d["level"] == level, line
    if msg is not None:
        assert d.get("msg") == msg, line
    return d


# ---------------------------------------------------------------- access lines

ELAPSED = r"(?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?(?:ns|µs|us|ms|s)"
ACCESS_RE = re.compile(
    r"^\[TARN\] (?P<time>\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d) \|"
    r" (?P<status>[ \d]{2}\d) \|"
    r" (?P<elapsed> *" + ELAPSED + r") \|"
    r" (?P<client> *\S+) \|"
    r" (?P<method>[A-Z]+ *) (?P<path>\".*\")$")
ANSI_RE = re.compile(r"\x1b\[[0-9;]*m")


def parse_access(line):
    """The fields of an access line, widths checked; None when the line is not one."""
    m = ACCESS_RE.match(line)
    if not m:
        return None
    d = m.groupdict()
    for name, width in (("elapsed", 13), ("client", 15)):
        v = d[name]
        assert len(v) == max(width, len(v.lstrip(" "))), f"{name} not right-aligned in {width}: {line!r}"
    meth = d["method"]
    assert len(meth) == max(7, len(meth.rstrip(" "))), f"method not left-aligned in 7: {line!r}"
    return {
        "time": d["time"],
        "status": int(d["status"]),
        "elapsed": d["elapsed"].strip(),
        "client": d["client"].strip(),
        "method": meth.strip(),
        "path": json.loads(d["path"]) if "\\x" not in d["path"] else d["path"],
        "raw_path": d["path"],
    }


def complete_lines(stdout):
    """The lines of output that the service has finished writing: a last line without its
    newline is still being written, and is left for a later read."""
    return stdout[:stdout.rfind("\n") + 1].splitlines()


def access_entries(stdout):
    """[(fields, [error lines])] for every access line in the output."""
    out = []
    for line in complete_lines(stdout):
        if line.startswith("[TARN]"):
            fields = parse_access(line)
            assert fields, f"malformed access line: {line!r}"
            out.append((fields, []))
        elif line.startswith("Error #") and out:
            out[-1][1].append(line)
    return out


# ---------------------------------------------------------------- error stacks

FRAME_RE = re.compile(r"\n([^\n\t]+)\n\t([^\n]+):(\d+)(?=\n|$)")


def stack_frames(text):
    """The frames of a stack text ("\\nfunction\\n\\tfile:line" each), as (function, file,
    line) in their order."""
    return [(m.group(1), m.group(2), int(m.group(3))) for m in FRAME_RE.finditer(text)]


def assert_frames_in_source_tree(stack):
    """Every frame of a stack names a file of this source tree by its path relative to the tree,
    never by where the build machine kept it."""
    frames = stack_frames(stack)
    assert frames, f"no frames in {stack!r}"
    for function, path, _ in frames:
        assert not path.startswith("/") and (REPO / path).is_file(), \
            f"{function}: {path!r} is not a path relative to the source tree\n{stack}"


# ---------------------------------------------------------------- raw HTTP


def recv_response(sock, timeout=10.0, head_only=False):
    """Reads one HTTP/1.1 response: (status, headers dict lower-cased, body, bytes after it).
    Raises ConnectionError when the peer closes first."""
    sock.settimeout(timeout)
    buf = b""
    while b"\r\n\r\n" not in buf:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError as e:
            raise ConnectionError(f"reset before a whole head: {buf!r}") from e
        if not chunk:
            raise ConnectionError(f"closed before a whole head: {buf!r}")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for l in lines[1:]:
        k, v = l.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    n = 0 if head_only else int(headers.get("content-length", "0"))
    while len(rest) < n:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        rest += chunk
    return status, headers, rest[:n], rest[n:]


class RawConn:
    """A raw connection that reads answers one after another, keeping what follows each."""

    def __init__(self, port, close_wait=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.rest = b""
        self.close_wait = close_wait  # bounds only a failing wait for the close

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the refusal may come before all of it is sent

    def settimeout(self, t):
        self.sock.settimeout(t)

    def recv(self, n):
        if self.rest:
            data, self.rest = self.rest, b""
            return data
        return self.sock.recv(n)

    def response(self, head_only=False):
        status, headers, body, self.rest = recv_response(self, head_only=head_only)
        return status, headers, body

    def rest_until_closed(self):
        """Every byte the server still sends, once it has closed; fails if it stays open."""
        data, self.rest = self.rest, b""
        self.sock.settimeout(self.close_wait)
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return data
            except socket.timeout:
                raise AssertionError(f"connection still open after {self.close_wait}s: {data!r}")
            if not chunk:
                return data
            data += chunk


def wait_closed(sock, timeout):
    """Reads until the peer closes; returns seconds waited, or None if still open at timeout.
    Any bytes the peer sends before closing are ignored."""
    start = time.monotonic()
    deadline = start + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return None
        except (ConnectionResetError, BrokenPipeError):
            return time.monotonic() - start
        if not data:
            return time.monotonic() - start


def get(port, target, headers=None, method="GET", timeout=10.0):
    """One request on a new connection; returns (status, headers, body)."""
    hdrs = {"Host": f"127.0.0.1:{port}", "Connection": "close"}
    hdrs.update(headers or {})
    req = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in hdrs.items())
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(req.encode("latin-1") + b"\r\n")
        status, h, body, _ = recv_response(s, timeout, head_only=(method == "HEAD"))
        return status, h, body


# ---------------------------------------------------------------- stores


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls predicate() until it gives a true value and returns that value; fails after timeout
    seconds. The interval only paces the polling: the test goes on at the event itself."""
    deadline = time.monotonic() + timeout
    while True:
        got = predicate()
        if got:
            return got
        if time.monotonic() > deadline:
            what = what() if callable(what) else what
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


def influx_port():
    return int(os.environ["INFLUX_INFLUXDB_PORT"])


def influxd_pid():
    """The pid of this session's influxd: the process listening on the InfluxDB port."""
    pid = pid_listening_on(influx_port())
    assert pid, "cannot find the influxd process of the test stores"
    return pid


def request_waiting_at(client_pid, server_port):
    """Whether bytes that client_pid sent over one of its connections to server_port lie unread
    in the server's receive queue: the client's request has arrived and waits for the server."""
    rows = tcp_sockets()
    mine = socket_inodes(client_pid)
    client_ports = {local for local, remote, state, _, inode in rows
                    if inode in mine and remote == server_port and state == TCP_ESTABLISHED}
    return any(local == server_port and remote in client_ports and unread > 0
               for local, remote, _, unread, _ in rows)


def wait_for_request_at(client_pid, server_port, timeout=10.0):
    """Waits until a request of client_pid has reached the (frozen) server on server_port."""
    wait_until(lambda: request_waiting_at(client_pid, server_port), timeout,
               f"a request of pid {client_pid} to arrive at port {server_port}", interval=0.005)


def signal_pending(pid, sig):
    """Whether sig waits, blocked, for the process as a whole (sent with kill)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    return False


def assert_no_answer(port, target="/ping", wait=0.5, payload=None):
    """A request sent straight to the HTTP server on port (or the bytes of payload, to a server
    of another protocol) gets no answer within wait seconds."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(payload or f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        s.settimeout(wait)
        try:
            data = s.recv(65536)
        except socket.timeout:
            return
        raise AssertionError(f"the server on port {port} answered: {data[:200]!r}")


@contextlib.contextmanager
def frozen(pid, proof=None):
    """Stops a process with SIGSTOP for the block and always continues it. kill() returns before
    every thread has stopped (a running thread still answers for a while), so the block starts
    only once every thread shows the stopped state and proof(), if given, has passed."""
    os.kill(pid, signal.SIGSTOP)
    try:
        wait_until(lambda: all(s == "T" for s in thread_states(pid) or ["gone"]), 10,
                   f"every thread of pid {pid} stopped", interval=0.001)
        if proof:
            proof()
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


@contextlib.contextmanager
def frozen_influx():
    """This session's InfluxDB stopped for the block, proven by a ping that goes unanswered;
    gives its port."""
    port = influx_port()
    with frozen(influxd_pid(), proof=lambda: assert_no_answer(port, "/ping")):
        yield port


def postgres_port():
    return int(os.environ["DB_MARIGOLD_DB_SERVICE_PORT"])


def postgres_pids():
    """The postmaster of this session's PostgreSQL and every process it started."""
    postmaster = pid_listening_on(postgres_port())
    assert postmaster, "cannot find the postmaster of the test stores"
    return [postmaster] + children(postmaster)


# The SSL request of PostgreSQL's protocol, which a running server answers at once with one byte.
PG_SSL_REQUEST = (8).to_bytes(4, "big") + (80877103).to_bytes(4, "big")


@contextlib.contextmanager
def frozen_postgres():
    """This session's PostgreSQL, every process of it, stopped for the block (the postmaster
    first, so that it starts no new backend), proven by a connection that gets no answer; gives
    its port."""
    port = postgres_port()
    with contextlib.ExitStack() as stack:
        for pid in postgres_pids():
            stack.enter_context(frozen(pid))
        assert_no_answer(port, payload=PG_SSL_REQUEST)
        yield port


# ---------------------------------------------------------------- fake InfluxDB


class FakeInflux:
    """A small HTTP server on loopback that answers /ping with scripted answers and records
    every request: the answer shapes a real InfluxDB does not give.

    `query`, when given, answers POST /query: a function of the statement text ("q") giving the
    JSON body, sent with status 200 and InfluxDB's own headers. `answer`, when given instead, is
    a function of all the request's parameters (those of the URL and of a form body, the first
    value of each) giving either the body or a list of texts, each sent as one chunk of a
    chunked answer, as InfluxDB sends the documents of a query asked with chunked=true."""

    def __init__(self, answers, query=None, answer=None):
        self.answers = list(answers)  # [(status, body)], the last one repeats
        self.query = query
        self.answer = answer
        self.requests = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def record(self, method):
                entry = {"method": method, "path": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()}}
                fake.requests.append(entry)
                return entry

            def send(self, status, data, headers):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.record("GET")
                status, body = fake.answers[0] if len(fake.answers) == 1 else fake.answers.pop(0)
                data = body.encode()
                self.send(status, data, {"Content-Type": "text/plain"} if data else {})

            def do_POST(self):
                entry = self.record("POST")
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length) if length else b""
                url = urllib.parse.urlsplit(self.path)
                if url.path != "/query" or (fake.query is None and fake.answer is None):
                    self.send(404, b"", {})
                    return
                params = urllib.parse.parse_qs(url.query)
                if self.headers.get_content_type() == "application/x-www-form-urlencoded":
                    for k, v in urllib.parse.parse_qs(data.decode("latin-1")).items():
                        params.setdefault(k, v)
                params = {k: v[0] for k, v in params.items()}
                entry["params"] = params
                headers = {"Content-Type": "application/json", "X-Influxdb-Version": "1.6.7~rc0"}
                body = fake.answer(params) if fake.answer else fake.query(params.get("q", ""))
                if isinstance(body, list):
                    self.send_chunked(200, body, headers)
                else:
                    self.send(200, body.encode() if isinstance(body, str) else body, headers)

            def send_chunked(self, status, pieces, headers):
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                for piece in pieces:
                    data = piece.encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()
                self.wfile.write(b"0\r\n\r\n")

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


# ---------------------------------------------------------------- the dump

DEFAULT_CONFIG = {
    "Debug": True,
    "ServiceHost": "0.0.0.0",
    "ServicePort": 8081,
    "DB": {"Host": "localhost", "Port": 5432, "User": "vell", "Password": "", "Database": "vell",
           "Debug": False, "SslMode": "disable"},
    "Redis": {"Host": "localhost", "Port": 6379, "Password": ""},
    "Influx": {"Host": "localhost", "Port": 8086, "Token": "", "Database": "tarn_db"},
}
SECRETS = {("DB", "Password"), ("Redis", "Password"), ("Influx", "Token")}


def json_string(s):
    """A JSON string as the service writes it: HTML-safe, U+2028/U+2029 escaped."""
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20 or ch in "<>&" or o in (0x2028, 0x2029):
            out.append(f"\\u{o:04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def masked(cfg):
    out = json.loads(json.dumps(cfg))
    for rec, member in SECRETS:
        if out[rec][member]:
            out[rec][member] = "********"
    return out


def render_dump(cfg):
    """The exact start-up dump text (without the trailing newline) for a config dict."""
    def value(v, depth):
        if isinstance(v, bool):
            return "true" if v else "false"
        if isinstance(v, int):
            return str(v)
        if isinstance(v, str):
            return json_string(v)
        lines = ["{"]
        items = list(v.items())
        for i, (k, x) in enumerate(items):
            comma = "," if i < len(items) - 1 else ""
            lines.append("\t" * (depth + 1) + json_string(k) + ": " + value(x, depth + 1) + comma)
        lines.append("\t" * depth + "}")
        return "\n".join(lines)
    return "Config: " + value(masked(cfg), 0)


def extract_dump(stdout):
    """The dump text from "Config: {" to the first line "}" (inclusive), or None."""
    lines = stdout.split("\n")
    for i, line in enumerate(lines):
        if line == "Config: {":
            for j in range(i + 1, len(lines)):
                if lines[j] == "}":
                    return "\n".join(lines[i:j + 1])
            return None
    return None


def config_with(changes):
    """DEFAULT_CONFIG with changes {"ServicePort": 1, "DB.Port": 2, ...}."""
    cfg = json.loads(json.dumps(DEFAULT_CONFIG))
    for path, v in changes.items():
        if "." in path:
            rec, member = path.split(".")
            cfg[rec][member] = v
        else:
            cfg[path] = v
    return cfg


def config_from_store_env(env):
    """The Config the service should bind from a store environment (first-choice names only)."""
    ch = {}
    table = {
        "HOST": "ServiceHost", "PORT": "ServicePort",
        "DB_MARIGOLD_DB_SERVICE_HOST": "DB.Host", "DB_MARIGOLD_DB_SERVICE_PORT": "DB.Port",
        "DB_MARIGOLD_DB_SERVICE_USER": "DB.User", "DB_MARIGOLD_DB_SERVICE_PASS": "DB.Password",
        "DB_MARIGOLD_DB_SERVICE_DATABASE": "DB.Database", "DB_PGSSLMODE": "DB.SslMode",
        "REDIS_MARIGOLD_REDIS_SERVICE_HOST": "Redis.Host",
        "REDIS_MARIGOLD_REDIS_SERVICE_PORT": "Redis.Port",
        "REDIS_MARIGOLD_REDIS_SERVICE_PASS": "Redis.Password",
        "INFLUX_INFLUXDB_HOST": "Influx.Host", "INFLUX_INFLUXDB_PORT": "Influx.Port",
        "INFLUX_INFLUXDB_DBNAME": "Influx.Database",
    }
    for var, path in table.items():
        if var in env:
            v = env[var]
            ch[path] = int(v, 10) if path.endswith("Port") else v
    return config_with(ch)


# ---------------------------------------------------------------- report requests


def access_entry_for(t, marker, timeout=10.0):
    """The access entry (fields, [error lines]) of the request whose path holds marker; waits
    for it."""
    def find(out):
        for fields, errors in access_entries(out):
            if marker in fields["raw_path"]:
                return fields, errors
        return None
    return t.wait_for(find, timeout, f"an access line with {marker!r}")


def start_serving(workdir, overrides):
    """A tarn-api on the test stores with extra environment, started and serving."""
    port = free_port()
    env = store_env({"HOST": "127.0.0.1", "PORT": str(port), **overrides})
    t = Tarn(workdir, env, port=port)
    try:
        t.wait_listening()
        t.wait_for_line("service started")
    except BaseException:
        t.close()
        raise
    return t


@contextlib.contextmanager
def serving(workdir, overrides):
    """start_serving for the length of a with block; the service must still be alive at the end
    and stop cleanly."""
    t = start_serving(workdir, overrides)
    try:
        yield t
        assert t.alive(), f"tarn-api died:\n{t.stderr()[-6000:]}"
        t.stop()
    finally:
        t.close()


@contextlib.contextmanager
def serving_against(workdir, influx_port, overrides=None):
    """serving() with the InfluxDB stand-in on `influx_port` in place of InfluxDB; no sanitizer
    report may have been written by the end."""
    env = {"INFLUX_INFLUXDB_HOST": "127.0.0.1", "INFLUX_INFLUXDB_PORT": str(influx_port)}
    env.update(overrides or {})
    with serving(workdir, env) as t:
        yield t
        t.assert_no_sanitizer_report()


@contextlib.contextmanager
def serving_objects(workdir, prefix, objects, overrides):
    """serving() with `objects` (seed.add_objects rows whose ids start with prefix) in
    PostgreSQL for the block; at the end the service must not have reported a sanitizer fault,
    and the objects are removed."""
    seed.remove_objects(prefix)
    seed.add_objects(objects)
    try:
        with serving(workdir, overrides) as t:
            yield t
            t.assert_no_sanitizer_report()
    finally:
        seed.remove_objects(prefix)


class Answer:
    """A report's answer with the errors listed under its access line."""

    def __init__(self, status, headers, body, errors):
        self.status, self.headers, self.body, self.errors = status, headers, body, errors

    def __repr__(self):
        return f"Answer({self.status}, {self.body!r}, {self.errors!r})"


def ask_report(t, path, query, session_id=None, headers=None):
    """GET /api/tarn/<path>?query with a cookie session, or else with the given headers. Checks
    that the access line shows the same status and that every answer with a body is JSON."""
    marker = uuid.uuid4().hex[:12]
    hdrs = dict(headers or {})
    if session_id is not None:
        hdrs["Cookie"] = f"PHPSESSID={session_id}"
    status, h, body = get(t.port, f"/api/tarn/{path}?{query}&m={marker}", headers=hdrs, timeout=60)
    fields, errors = access_entry_for(t, marker)
    assert fields["status"] == status
    if status != 500 or body:
        assert h["content-type"] == "application/json; charset=utf-8", (status, h)
    return Answer(status, h, body, errors)

