"""Real nginx and HAProxy in front of the service, each behind a relay that gives the path to the
service 1 ms of latency each way: their configurations (the shipped ones from deploy/ with
only the addresses, the temp paths and, scaled down with the service's idle limit, one timeout
filled in; or naive ones), and the processes, run in a directory of their own on 127.0.0.1,
never the system services.

Used by tests/e2e/test_proxies.py and bench/proxies_client.py."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

from environment import REPO, accepts, free_port
from waiting import wait_until

NGINX_SNIPPET = REPO / "deploy" / "nginx-tarn-api.conf"
HAPROXY_SNIPPET = REPO / "deploy" / "haproxy-tarn-api.cfg"
RELAY = pathlib.Path(__file__).resolve().parent / "relay.py"
LOOPBACK = "127.0.0.1"
START_TIMEOUT = 30.0

# Upstream keep-alive with nginx's defaults otherwise: its idle limit is then 60 s.
NAIVE_NGINX = """\
upstream tarn_api {
    server HOST:PORT;
    keepalive 32;
}
server {
    listen 80;
    location / {
        proxy_pass http://tarn_api;
        proxy_http_version 1.1;
        proxy_set_header Connection "";
    }
}
"""

# Connection reuse with HAProxy's defaults otherwise: no retry-on, pool-purge-delay 5s.
NAIVE_HAPROXY = """\
defaults
    mode http
    log global
    option httplog
    timeout connect 5s
    timeout client 75s
    timeout server 15s
frontend tarn_api
    bind :80
    default_backend tarn_api
backend tarn_api
    http-reuse always
    server tarn1 HOST:PORT
"""


# ---------------------------------------------------------------- configurations


def _directive(text, pattern, what):
    if not re.search(pattern, text, re.M):
        raise AssertionError(f"the configuration no longer has {what}:\n{text}")


# The service's TARN_IDLE_TIMEOUT that the shipped configurations were chosen for (their
# comments say so): a run against a shorter limit scales their idle limits by the same factor.
SHIPPED_SERVICE_IDLE = 75.0

_UNITS = {"ms": 0.001, "s": 1.0, "m": 60.0, "h": 3600.0}


def parse_time(text, default_unit):
    """Seconds of an nginx or HAProxy time ("60s", "3s", "500ms", "1m"); a bare number is in
    default_unit (nginx: "s", HAProxy: "ms")."""
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(ms|s|m|h)?", text)
    if not m:
        raise AssertionError(f"not a time: {text!r}")
    return float(m.group(1)) * _UNITS[m.group(2) or default_unit]


def scaled(seconds, limit):
    """A time of the shipped configurations scaled to a service idle limit of `limit`
    seconds, in milliseconds as both proxies read them."""
    return f"{max(1, round(seconds * limit / SHIPPED_SERVICE_IDLE * 1000))}ms"


def nginx_site(text, listen_port, upstream_port, limit=None):
    """An nginx site (http-level include) with its addresses filled in: every upstream `server`
    goes to 127.0.0.1:upstream_port, every `listen` is 127.0.0.1:listen_port. With `limit`
    (the service's idle limit in seconds), the `keepalive_timeout` inside the upstream block,
    which must be there, is scaled to it (see scaled)."""
    def servers(block):
        return re.sub(r"^(\s*server\s+)[^\s;]+", rf"\g<1>{LOOPBACK}:{upstream_port}",
                      block.group(0), flags=re.M)

    text = re.sub(r"^upstream\s+\S+\s*\{.*?^\}", servers, text, flags=re.M | re.S)
    text = re.sub(r"^(\s*listen\s+)[^;\s]+", rf"\g<1>{LOOPBACK}:{listen_port}", text, flags=re.M)
    if limit is not None:
        block = re.search(r"^upstream\s+\S+\s*\{.*?^\}", text, re.M | re.S)
        if not block:
            raise AssertionError(f"the configuration has no upstream block:\n{text}")
        found = re.search(r"^(\s*keepalive_timeout\s+)(\S+);", block.group(0), re.M)
        if not found:
            raise AssertionError("the upstream block has no keepalive_timeout:\n" + block.group(0))
        inner = (block.group(0)[:found.start(2)] + scaled(parse_time(found.group(2), "s"), limit)
                 + block.group(0)[found.end(2):])
        text = text[:block.start()] + inner + text[block.end():]
    _directive(text, rf"^\s*server\s+{re.escape(LOOPBACK)}:{upstream_port}", "an upstream server")
    return text


def haproxy_site(text, listen_port, upstream_port, limit=None):
    """HAProxy sections with their addresses filled in: every `server NAME ADDR` goes to
    127.0.0.1:upstream_port, every `bind` is 127.0.0.1:listen_port. With `limit` (the
    service's idle limit in seconds), every `pool-purge-delay`, which must be there, is scaled to
    it (see scaled)."""
    text = re.sub(r"^(\s*server\s+\S+\s+)\S+", rf"\g<1>{LOOPBACK}:{upstream_port}", text,
                  flags=re.M)
    text = re.sub(r"^(\s*bind\s+)\S+", rf"\g<1>{LOOPBACK}:{listen_port}", text, flags=re.M)
    if limit is not None:
        _directive(text, r"^[^#\n]*\spool-purge-delay\s+\S+", "pool-purge-delay")
        text = re.sub(r"^([^#\n]*\spool-purge-delay\s+)(\S+)",
                      lambda m: m.group(1) + scaled(parse_time(m.group(2), "ms"), limit), text,
                      flags=re.M)
    _directive(text, rf"^\s*server\s+\S+\s+{re.escape(LOOPBACK)}:{upstream_port}", "a server")
    return text


def fronts(limit):
    """The four fronts of a run against a service whose idle limit is `limit` seconds, as
    {name: (kind, site)}: the shipped nginx and HAProxy configurations, their idle limits
    scaled, and the naive ones."""
    return {
        "nginx": ("nginx", lambda listen, up: nginx_site(NGINX_SNIPPET.read_text(), listen, up,
                                                         limit)),
        "haproxy": ("haproxy", lambda listen, up: haproxy_site(HAPROXY_SNIPPET.read_text(),
                                                               listen, up, limit)),
        "nginx-naive": ("nginx", lambda listen, up: nginx_site(NAIVE_NGINX, listen, up)),
        "haproxy-naive": ("haproxy", lambda listen, up: haproxy_site(NAIVE_HAPROXY, listen, up)),
    }


def nginx_main(workdir, site):
    """nginx.conf for a front of our own in workdir: one worker (one keep-alive cache, so
    that the probes meet the connections they left), logs and temp files in workdir, the site
    included as it is."""
    (workdir / "site.conf").write_text(site)
    temps = "\n".join(f"    {kind}_temp_path {workdir / ('tmp-' + kind)};"
                      for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    return f"""\
worker_processes 1;
error_log {workdir / 'error.log'} warn;
pid {workdir / 'nginx.pid'};
events {{ worker_connections 1024; }}
http {{
    access_log {workdir / 'access.log'};
{temps}
    include {workdir / 'site.conf'};
}}
"""


HAPROXY_GLOBAL = """\
global
    log stderr format short local0 info
"""


# ---------------------------------------------------------------- processes


def wait_port(port, proc, what, timeout=START_TIMEOUT, log=None):
    """Waits until 127.0.0.1:port accepts a connection; fails at once if proc has exited."""
    def up():
        if proc.poll() is not None:
            tail = log.read_text(errors="replace")[-3000:] if log and log.exists() else ""
            raise AssertionError(f"{what} exited with {proc.returncode} before listening\n{tail}")
        return accepts(port, LOOPBACK)
    wait_until(up, timeout, f"{what} listening on {LOOPBACK}:{port}")


class Relay:
    """relay.py as a process of its own, between a front and the service; its events go to
    `events` (JSON lines)."""

    def __init__(self, workdir, target_port, delay_ms=1.0):
        self.events = workdir / "relay-events.jsonl"
        self.err = open(workdir / "relay.err", "wb")
        self.proc = subprocess.Popen(
            [sys.executable, str(RELAY), "--target", f"{LOOPBACK}:{target_port}",
             "--delay-ms", str(delay_ms), "--events", str(self.events)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.proc.stdout.readline()  # its port, once it listens
        if not line.strip().isdigit():
            self.close()
            raise AssertionError(f"relay did not start: {line!r}\n"
                                 f"{(workdir / 'relay.err').read_text(errors='replace')}")
        self.port = int(line)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        self.proc.stdout.close()
        self.err.close()


class Front:
    """One proxy (nginx or HAProxy) with its relay, in workdir/<name>: `port` is where clients
    reach it. kind is "nginx" or "haproxy"; site is a function (listen_port, upstream_port)
    giving its site configuration."""

    def __init__(self, workdir, name, kind, site, service_port, delay_ms=1.0):
        self.name = name
        self.kind = kind
        self.dir = pathlib.Path(workdir) / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.relay = Relay(self.dir, service_port, delay_ms)
        self.port = free_port()
        self.log = self.dir / ("error.log" if kind == "nginx" else "haproxy.log")
        self.out = open(self.dir / "stdout.txt", "wb")
        try:
            if kind == "nginx":
                conf = self.dir / "nginx.conf"
                conf.write_text(nginx_main(self.dir, site(self.port, self.relay.port)))
                cmd = [nginx_binary(), "-p", str(self.dir), "-e", str(self.log), "-c", str(conf),
                       "-g", "daemon off;"]
                stderr = self.out
            else:
                (self.dir / "global.cfg").write_text(HAPROXY_GLOBAL)
                (self.dir / "site.cfg").write_text(site(self.port, self.relay.port))
                cmd = [haproxy_binary(), "-db", "-f", str(self.dir / "global.cfg"), "-f",
                       str(self.dir / "site.cfg")]
                stderr = open(self.log, "wb")
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.out,
                                         stderr=stderr, cwd=self.dir, start_new_session=True)
            if stderr is not self.out:
                stderr.close()
            wait_port(self.port, self.proc, f"{kind} ({name})",
                      log=self.log if kind == "haproxy" else self.dir / "stdout.txt")
        except BaseException:
            self.close()
            raise

    def upstream_errors(self):
        """nginx's error-log lines about upstream connections that failed under a request: the
        service's close met on the way ("upstream prematurely closed connection", or a reset or
        broken pipe while the request was sent or its answer read), and "no live upstreams" once
        such failures took the servers out."""
        if self.kind != "nginx" or not self.log.exists():
            return []
        return [line for line in self.log.read_text(errors="replace").splitlines()
                if "[error]" in line and "upstream" in line]

    def crossed_closes(self):
        """Upstream connections on which a request met the service's close on the wire, as the
        relay saw them: the service reset the connection (a request arrived after it closed,
        or as it closed), or a request went on after its FIN."""
        closed, crossed = set(), set()
        if self.relay.events.exists():
            for line in self.relay.events.read_text().splitlines():
                e = json.loads(line)
                if e["event"] == "close_from_target":
                    closed.add(e["conn"])
                elif e["event"] == "reset_from_target" or (
                        e["event"] == "request" and e["conn"] in closed):
                    crossed.add(e["conn"])
        return len(crossed)

    def close(self):
        proc = getattr(self, "proc", None)
        if proc is not None and proc.poll() is None:
            proc.terminate()  # both stop at once on SIGTERM
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, 9)
                proc.wait(10)
        self.relay.close()
        self.out.close()


def nginx_binary():
    return shutil.which("nginx") or "/usr/sbin/nginx"


def haproxy_binary():
    return shutil.which("haproxy") or "/usr/sbin/haproxy"


def available():
    """Why the fronts cannot run here, or None."""
    for name, path in (("nginx", nginx_binary()), ("haproxy", haproxy_binary())):
        if not os.access(path, os.X_OK):
            return f"{name} is not installed (scripts/deps installs nginx-light and haproxy)"
    return None
