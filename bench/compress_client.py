"""The measuring side of bench/compress: a report asked plainly and with Accept-Encoding: gzip
in alternation (curl, a new connection each, the body kept as sent), while a probe thread asks
/health one request at a time on a keep-alive connection; then the probe alone.

Compression runs on the service's worker threads, named "tarn-gzip": a sampler reads their CPU
time from /proc every 2 ms, and compression is running from a tick before a sample in which it
grew to that sample (the kernel counts CPU time in ticks). A probe sent while compression runs
counts as "during compression". Prints one JSON object on standard output."""

import argparse
import gzip
import http.client
import json
import os
import statistics
import subprocess
import threading
import time


def curl(url, headers, out):
    argv = ["curl", "-s", "-o", out, "-w", "%{http_code} %{time_starttransfer} %{time_total} "
            "%{size_download}"]
    for h in headers:
        argv += ["-H", h]
    start = time.monotonic()
    text = subprocess.run(argv + [url], capture_output=True, text=True, check=False).stdout
    code, ttfb, total, size = text.split()
    return {"start": start, "code": int(code), "ttfb": float(ttfb), "total": float(total),
            "bytes": int(size)}


# A probe every 2 ms: some 150 of them fall in a month body's compression over 5 rounds.
PROBE_INTERVAL = 0.002


class Probe(threading.Thread):
    """Asks /health every PROBE_INTERVAL seconds (or as soon as the answer before came, when
    that took longer) until stopped; keeps (send time, latency) of each answer. Paced, so that
    the probe measures the service instead of being a load of its own on the two cores."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.stop, self.samples, self.failed = port, threading.Event(), [], 0

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        due = time.monotonic()
        while not self.stop.is_set():
            due += PROBE_INTERVAL
            t0 = time.monotonic()
            try:
                conn.request("GET", "/health?checkid=bench")
                r = conn.getresponse()
                r.read()
                ok = r.status == 200
            except (OSError, http.client.HTTPException):
                ok = False
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            if ok:
                self.samples.append((t0, time.monotonic() - t0))
            else:
                self.failed += 1
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            else:
                due = now
        conn.close()


class WorkerSampler(threading.Thread):
    """Keeps the times at which the CPU time of the service's "tarn-gzip" threads grew, each as
    the interval from one tick before the sample to the sample."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.stop, self.windows = pid, threading.Event(), []
        self.tick = 1.0 / os.sysconf("SC_CLK_TCK")

    def cpu(self):
        total = 0
        for task in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{task}/stat") as f:
                    fields = f.read()
            except OSError:
                continue
            name = fields[fields.index("(") + 1:fields.rindex(")")]
            if name == "tarn-gzip":
                rest = fields[fields.rindex(")") + 2:].split()
                total += int(rest[11]) + int(rest[12])  # utime, stime
        return total

    def run(self):
        last = self.cpu()
        while not self.stop.is_set():
            time.sleep(0.002)
            now, t = self.cpu(), time.monotonic()
            if now > last:
                if self.windows and self.windows[-1][1] >= t - self.tick - 0.005:
                    self.windows[-1] = (self.windows[-1][0], t)
                else:
                    self.windows.append((t - self.tick, t))
            last = now


def p99(values):
    if not values:
        return 0.0
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * 0.99))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True, help="the service's process id")
    ap.add_argument("--url", required=True)
    ap.add_argument("--login", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--alone", type=float, default=10.0, help="seconds of the probe alone")
    ap.add_argument("--tmp", required=True)
    a = ap.parse_args()
    login = f"X-session: {a.login}"
    plain_file, gzip_file = f"{a.tmp}/plain.body", f"{a.tmp}/gzip.body"

    # One checked pair first (it also warms both up): the gzip body decodes to the plain one.
    plain = curl(a.url, [login], plain_file)
    zipped = curl(a.url, [login, "Accept-Encoding: gzip"], gzip_file)
    with open(plain_file, "rb") as f:
        plain_body = f.read()
    with open(gzip_file, "rb") as f:
        same = gzip.decompress(f.read()) == plain_body
    check = {"plain_code": plain["code"], "gzip_code": zipped["code"], "same_body": same,
             "plain_bytes": plain["bytes"], "gzip_bytes": zipped["bytes"]}

    rounds = {"plain": [], "gzip": []}
    probe = Probe(a.port)
    probe.start()
    sampler = WorkerSampler(a.pid)
    sampler.start()
    for i in range(a.rounds):
        order = ("plain", "gzip") if i % 2 == 0 else ("gzip", "plain")
        for side in order:
            headers = [login] + (["Accept-Encoding: gzip"] if side == "gzip" else [])
            rounds[side].append(curl(a.url, headers, "/dev/null"))
    probe.stop.set()
    probe.join()
    sampler.stop.set()
    sampler.join()
    during_samples = probe.samples

    alone = Probe(a.port)
    alone.start()
    time.sleep(a.alone)
    alone.stop.set()
    alone.join()

    windows = sampler.windows
    during = [lat for t, lat in during_samples if any(lo <= t < hi for lo, hi in windows)]
    med = lambda side, key: statistics.median(r[key] for r in rounds[side])
    print(json.dumps({
        "check": check,
        "codes": {s: sorted({r["code"] for r in rs}) for s, rs in rounds.items()},
        "bytes": {s: sorted({r["bytes"] for r in rs}) for s, rs in rounds.items()},
        "total_ms": {s: [round(r["total"] * 1000, 1) for r in rs] for s, rs in rounds.items()},
        "median_ms": {s: round(med(s, "total") * 1000, 1) for s in rounds},
        "median_ttfb_ms": {s: round(med(s, "ttfb") * 1000, 1) for s in rounds},
        "window_ms": round(statistics.median(hi - lo for lo, hi in windows) * 1000, 1)
        if windows else 0,
        "windows": len(windows),
        "ratio_per_round": [round(g["total"] / p["total"], 3)
                            for p, g in zip(rounds["plain"], rounds["gzip"])],
        "health": {
            "alone": {"n": len(alone.samples), "p99_ms": round(p99([l for _, l in alone.samples]) * 1000, 2),
                      "failed": alone.failed},
            "during": {"n": len(during), "p99_ms": round(p99(during) * 1000, 2),
                       "failed": probe.failed},
        },
    }))


if __name__ == "__main__":
    main()
