"""Where the end-to-end tests find things: the repository, the binary, the store variables of
the test session, a clean environment for the service, free and refusing loopback ports."""

import contextlib
import os
import pathlib
import shlex
import socket
import subprocess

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


def accepts(port, host="127.0.0.1"):
    """Whether host:port accepts a TCP connection now."""
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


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
