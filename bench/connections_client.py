#!/usr/bin/env python3
"""Holds many keep-alive connections to tarn-api while a probe checks that /health still answers.

Each held connection sends GET /health once when it opens and again every few seconds (the
service closes connections idle for 10 s). A probe opens a new connection every 200 ms and asks
for /health. The peak resident memory and the thread count of the service are read from
/proc/PID/status all along. Prints the figures and PASS or FAIL against the floors.
"""

import argparse
import asyncio
import os
import random
import sys
import time

REQUEST = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if length:
        await reader.readexactly(length)
    return status


class Stats:
    def __init__(self):
        self.opened = 0
        self.open_failed = 0
        self.dropped = 0
        self.requests = 0
        self.bad_status = 0
        self.probes = 0
        self.probes_ok = 0
        self.probe_worst = 0.0
        self.peak_hwm_kb = 0
        self.peak_rss_kb = 0
        self.peak_threads = 0
        self.peak_fds = 0
        self.first_error = None


async def hold(port, stats, sem, stop, refresh, done_opening):
    async with sem:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), 30)
            writer.write(REQUEST)
            status = await asyncio.wait_for(read_response(reader), 30)
        except Exception as e:  # noqa: BLE001 - counted and reported
            stats.open_failed += 1
            stats.first_error = stats.first_error or f"open: {e!r}"
            done_opening()
            return
    stats.opened += 1
    stats.requests += 1
    stats.bad_status += status != 200
    done_opening()
    try:
        await asyncio.sleep(random.uniform(0, refresh))
        while not stop.is_set():
            writer.write(REQUEST)
            status = await asyncio.wait_for(read_response(reader), 30)
            stats.requests += 1
            stats.bad_status += status != 200
            try:
                await asyncio.wait_for(stop.wait(), refresh)
            except asyncio.TimeoutError:
                pass
        # Still open at the end? A closed connection reads end-of-file at once.
        try:
            data = await asyncio.wait_for(reader.read(1), 0.05)
            if not data:
                raise ConnectionError("closed by the service")
        except asyncio.TimeoutError:
            pass
    except Exception as e:  # noqa: BLE001
        stats.dropped += 1
        stats.first_error = stats.first_error or f"held: {e!r}"
    finally:
        writer.close()


async def probe(port, stats, stop, interval):
    while not stop.is_set():
        start = time.monotonic()
        stats.probes += 1
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), 5)
            writer.write(b"GET /health?checkid=probe HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Connection: close\r\n\r\n")
            status = await asyncio.wait_for(read_response(reader), 5)
            writer.close()
            if status == 200:
                stats.probes_ok += 1
        except Exception as e:  # noqa: BLE001
            stats.first_error = stats.first_error or f"probe: {e!r}"
        stats.probe_worst = max(stats.probe_worst, time.monotonic() - start)
        await asyncio.sleep(max(0.0, interval - (time.monotonic() - start)))


def read_status(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS", "Threads"):
                values[key] = int(rest.split()[0])
    return values


async def sample(pid, stats, stop):
    last_fd_count = 0.0
    while not stop.is_set():
        try:
            v = read_status(pid)
        except OSError:
            stats.first_error = stats.first_error or "service process vanished"
            return
        stats.peak_hwm_kb = max(stats.peak_hwm_kb, v.get("VmHWM", 0))
        stats.peak_rss_kb = max(stats.peak_rss_kb, v.get("VmRSS", 0))
        stats.peak_threads = max(stats.peak_threads, v.get("Threads", 0))
        if time.monotonic() - last_fd_count > 1.0:
            last_fd_count = time.monotonic()
            try:
                stats.peak_fds = max(stats.peak_fds, len(os.listdir(f"/proc/{pid}/fd")))
            except OSError:
                pass
        try:
            await asyncio.wait_for(stop.wait(), 0.2)
        except asyncio.TimeoutError:
            pass


async def main(args):
    stats = Stats()
    stop = asyncio.Event()
    sem = asyncio.Semaphore(args.parallel_opens)
    remaining = [args.connections]
    all_open = asyncio.Event()

    def done_opening():
        remaining[0] -= 1
        if remaining[0] == 0:
            all_open.set()

    bg = [asyncio.create_task(probe(args.port, stats, stop, args.probe_interval)),
          asyncio.create_task(sample(args.pid, stats, stop))]
    started = time.monotonic()
    holders = [asyncio.create_task(hold(args.port, stats, sem, stop, args.refresh, done_opening))
               for _ in range(args.connections)]
    await all_open.wait()
    open_time = time.monotonic() - started
    print(f"opened {stats.opened} of {args.connections} connections in {open_time:.1f}s; "
          f"holding them {args.hold:.0f}s", file=sys.stderr, flush=True)
    await asyncio.sleep(args.hold)
    stop.set()
    await asyncio.gather(*holders, *bg)

    alive = stats.opened - stats.dropped
    cores = os.cpu_count() or 1
    rss_mb = stats.peak_hwm_kb / 1024
    thread_floor = cores + 8
    print(f"connections held:      {alive} of {args.connections} "
          f"(opened {stats.opened}, failed to open {stats.open_failed}, dropped {stats.dropped})")
    print(f"requests on held conns: {stats.requests} (non-200: {stats.bad_status})")
    print(f"probes answered:       {stats.probes_ok} of {stats.probes} "
          f"(slowest {stats.probe_worst * 1000:.0f} ms)")
    print(f"peak RSS (VmHWM):      {rss_mb:.1f} MB (floor <= {args.max_rss_mb} MB)")
    print(f"peak threads:          {stats.peak_threads} (floor <= cores + 8 = {thread_floor})")
    print(f"peak open fds:         {stats.peak_fds}")
    if stats.first_error:
        print(f"first error:           {stats.first_error}")
    ok = (alive == args.connections and stats.bad_status == 0 and stats.probes > 0
          and stats.probes_ok == stats.probes and rss_mb <= args.max_rss_mb
          and 0 < stats.peak_threads <= thread_floor)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pid", type=int, required=True, help="the tarn-api process")
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--hold", type=float, default=15.0, help="seconds to hold after opening")
    p.add_argument("--refresh", type=float, default=5.0, help="seconds between requests")
    p.add_argument("--probe-interval", type=float, default=0.2)
    p.add_argument("--parallel-opens", type=int, default=256)
    p.add_argument("--max-rss-mb", type=float, default=120.0)
    sys.exit(asyncio.run(main(p.parse_args())))
