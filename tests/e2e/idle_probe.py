"""Requests at the idle boundary: a client asks a proxy for /health, waits, and asks again, so
that the proxy sends the second request to the service on an upstream connection that the
first requests left idle. Every other client asks again on its kept-alive connection (a later
request of a client connection, which a proxy may answer by closing it), the others on a new
connection (a first request, which a proxy must answer). Several clients run side by side (one
thread each), as a wave: their first requests together, so that the proxy opens an upstream
connection for each, their second requests spread over a few milliseconds around the moment the
service closes those connections.

Each second request ends as one of:
  "ok"          an answer other than 5xx
  "5xx"         a 5xx answer (the proxy's 502 or 503, say)
  "unanswered"  the connection closed (FIN or reset) without a whole answer
A first request that fails is counted apart ("warmup_failed"): it says nothing about the idle
boundary, but must not happen either.
"""

import socket
import threading
import time
import uuid

import raw_http

LOOPBACK = "127.0.0.1"
ANSWER_TIMEOUT = 30.0  # a proxy's retries on a loaded machine take a while; never expected


def _request(port, tag):
    return (f"GET /health?checkid={tag} HTTP/1.1\r\nHost: {LOOPBACK}:{port}\r\n"
            f"User-Agent: idle-probe\r\n\r\n").encode()


def read_answer(sock, timeout=ANSWER_TIMEOUT):
    """The status of one whole answer on sock, or None when the connection ends first."""
    try:
        status, _, _, _ = raw_http.recv_response(sock, timeout)
    except ConnectionError:  # resets and broken pipes included
        return None
    return status


def classify(status):
    if status is None:
        return "unanswered"
    return "5xx" if status >= 500 else "ok"


class Outcome:
    """The counts of one or more waves, and each second request as (its wave's name, its idle
    in ms past the wave's nominal idle, result)."""

    def __init__(self):
        self.counts = {"ok": 0, "5xx": 0, "unanswered": 0, "warmup_failed": 0}
        self.samples = []
        self.lock = threading.Lock()

    def add(self, result, sample=None):
        with self.lock:
            self.counts[result] += 1
            if sample is not None:
                self.samples.append((sample[0], round(sample[1], 2), result))

    @property
    def failed(self):
        return self.counts["5xx"] + self.counts["unanswered"] + self.counts["warmup_failed"]

    @property
    def probes(self):
        return len(self.samples)

    def as_dict(self):
        return {**self.counts, "probes": self.probes,
                "failures": sorted(s for s in self.samples if s[2] != "ok")}


def _client(port, idle, ready, outcome, name, offset_ms, reconnect):
    """One client of a wave: connects, waits at `ready` (a barrier) for the others, sends its
    first request, and its second one `idle` seconds after the first answer arrived, on a new
    connection when `reconnect`."""
    tag = uuid.uuid4().hex[:12]
    try:
        sock = socket.create_connection((LOOPBACK, port), timeout=ANSWER_TIMEOUT)
    except OSError:
        sock = None
    try:
        ready.wait(ANSWER_TIMEOUT)
    except threading.BrokenBarrierError:
        pass
    if sock is None:
        outcome.add("warmup_failed")
        return
    with sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            sock.sendall(_request(port, tag + "-1"))
        except OSError:
            outcome.add("warmup_failed")
            return
        status = read_answer(sock)
        answered = time.monotonic()
        if status is None or status >= 300:
            outcome.add("warmup_failed")
            return
        if reconnect:
            sock.close()
            try:
                sock = socket.create_connection((LOOPBACK, port), timeout=ANSWER_TIMEOUT)
            except OSError:
                outcome.add("warmup_failed")
                return
        with sock:
            # The idle wait is what is being tested: the second request goes when it ends.
            left = answered + idle - time.monotonic()
            if left > 0:
                time.sleep(left)
            sent = time.monotonic()
            late = (name, (sent - answered - idle) * 1000 + offset_ms)
            try:
                sock.sendall(_request(port, tag + "-2"))
            except OSError:
                outcome.add("unanswered", late)
                return
            outcome.add(classify(read_answer(sock)), late)


def wave(port, idle, clients, spread_ms, outcome, name=""):
    """One wave of `clients` clients through the proxy on `port`: first requests together,
    second requests after idles from idle - spread/2 to idle + spread/2 (seconds, spread in
    ms), evenly apart, recorded under `name`. Returns when every client is done."""
    ready = threading.Barrier(clients)
    threads = []
    for i in range(clients):
        offset = (i - (clients - 1) / 2) * (spread_ms / max(1, clients - 1))
        t = threading.Thread(target=_client,
                             args=(port, idle + offset / 1000.0, ready, outcome, name, offset,
                                   i % 2),
                             daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()


# The second requests of an "at" wave: centred this much before the limit (the answer reaches
# the client a relay delay after the service starts its idle clock, and the request reaches the
# service a relay delay after it leaves), spread over this many ms.
AT_EARLY_MS = 3.0
AT_SPREAD_MS = 14.0
NEAR_MS = 250.0  # how far below or above the limit the other waves ask


def boundary_plan(limit, rounds=2):
    """The waves of a run against a service that closes idle connections after `limit`
    seconds: per round, at the limit, just below it, at it again, just above it; as (name,
    idle in seconds, spread in ms)."""
    at = ("at", limit - AT_EARLY_MS / 1000.0, AT_SPREAD_MS)
    below = ("below", limit - NEAR_MS / 1000.0, AT_SPREAD_MS)
    above = ("above", limit + NEAR_MS / 1000.0, AT_SPREAD_MS)
    return [at, below, at, above] * rounds


def run_plan(port, plan, clients, outcome):
    """The waves of `plan` one after another through the proxy on `port`."""
    for name, idle, spread in plan:
        wave(port, idle, clients, spread, outcome, name)
