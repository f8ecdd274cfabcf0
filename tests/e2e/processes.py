"""The tarn-api process: starting it, waiting until it serves, stopping it and checking how it
ended; and running it to its end."""

import contextlib
import pathlib
import signal
import subprocess
import time

from environment import BIN, accepts, free_port, store_env
from logs import log_entries
from waiting import wait_until

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "SUMMARY: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer")

START_TIMEOUT = 30.0  # sanitizer builds start slowly on a loaded two-core machine


@contextlib.contextmanager
def redis_server(workdir, *extra_args):
    """A redis-server of a test's own on a free loopback port, keeping nothing on disk, with the
    given extra options; yields (port, process) once it accepts connections, kills it at the end."""
    port = free_port()
    proc = subprocess.Popen(["redis-server", "--bind", "127.0.0.1", "--port", str(port),
                             "--save", "", "--appendonly", "no", "--dir", str(workdir),
                             *extra_args],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(lambda: accepts(port), 20, "redis-server to listen")
        yield port, proc
    finally:
        proc.kill()
        proc.wait()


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

        def up():
            if not self.alive():
                raise AssertionError(f"tarn-api exited with {self.proc.returncode} before listening"
                                     f"\n--- stdout:\n{self.stdout()[-4000:]}\n--- stderr:\n"
                                     f"{self.stderr()[-4000:]}")
            return accepts(self.port, host)
        wait_until(up, timeout, lambda: f"tarn-api listening on {host}:{self.port}\n--- stdout:\n"
                   f"{self.stdout()[-4000:]}\n--- stderr:\n{self.stderr()[-4000:]}")
        return self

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


def signal_pending(pid, sig):
    """Whether sig waits, blocked, for the process as a whole (sent with kill)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return bool(int(line.split()[1], 16) >> (sig - 1) & 1)
    return False


# ---------------------------------------------------------------- serving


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
