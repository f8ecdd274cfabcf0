#!/usr/bin/env python3
"""A steady load on tarn-api while one of its stores is frozen, killed and restarted.

Keeps a number of keep-alive connections busy with GET requests (one at a time on each, the
targets dealt out over the connections) and times every request from the moment it is written
until its answer is read, the service closes the connection without an answer, or the client's
own timeout passes. Meanwhile it reads the service's open descriptors (/proc/PID/fd) and its TCP
connections to each store (--watch) every 100 ms.

After the baseline it freezes the store: SIGSTOP to the process that listens on the store's port
and then to every child of it (for PostgreSQL, the backends and helpers of the cluster; the
postmaster is stopped first, so it starts no new one), waiting until every thread of each shows
the stopped state. After the frozen period every process gets SIGKILL and then SIGCONT, and once
all are gone from the process table the restart command runs while the load goes on; the store has returned when that
command has finished. The load runs on for the after period, then the client stops sending and
waits for the requests under way.

Prints one row per second (answers by status, requests the service closed without an answer,
other socket errors, client timeouts, peak descriptors and store connections in that second), the
longest request, the descriptors and store connections at baseline, peak and after, and the time
from the store's return to the first 200 of each target; then PASS or FAIL against the floors:
  - no request held past the service's write limit plus 1 s;
  - descriptors back to the baseline (its highest sample plus a small slack) within 2 s of the
    store's return, and staying there;
  - the first 200 of every target within 1 s of the store's return.
The last line, "SUMMARY key=value ...", is for the calling script.

Only 127.0.0.1 is used.
"""

import argparse
import asyncio
import bisect
import os
import signal
import socket
import sys
import time

# The /proc readers of the end-to-end tests: the same freeze, seen the same way.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from procfs import children, pid_listening_on, socket_inodes, tcp_sockets, thread_states  # noqa: E402

# Processes stopped by this client; continued on any way out, so no store stays frozen.
FROZEN = []


# ---------------------------------------------------------------- processes and sockets


def proc_state(pid):
    """The state letter of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def running(pid):
    """Whether the process exists and has not exited (a zombie has)."""
    state = proc_state(pid)
    return state is not None and state not in ("Z", "X")


def accepting(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------- the load


async def read_answer(reader):
    """(status, keep-alive) of one answer, its body read and dropped."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split(b" ", 2)[1])
    length = 0
    keep = True
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"connection" and value.strip().lower() == b"close":
            keep = False
    if length:
        await reader.readexactly(length)
    return status, keep


class Load:
    def __init__(self, args):
        self.args = args
        self.records = []  # (start, end, target index, outcome): a status or an error word
        self.stop = asyncio.Event()
        headers = "".join(f"{h}\r\n" for h in args.header)
        self.requests = [(f"GET {t} HTTP/1.1\r\nHost: 127.0.0.1:{args.port}\r\n{headers}\r\n")
                         .encode() for t in args.target]

    async def connection(self, index):
        target = index % len(self.requests)
        request = self.requests[target]
        reader = writer = None
        while not self.stop.is_set():
            if writer is None:
                start = time.monotonic()
                try:
                    reader, writer = await asyncio.wait_for(
                        asyncio.open_connection("127.0.0.1", self.args.port), self.args.timeout)
                except Exception:  # noqa: BLE001 - counted
                    self.records.append((start, time.monotonic(), target, "connect"))
                    await asyncio.sleep(0.05)
                    continue
            start = time.monotonic()
            outcome = None
            try:
                writer.write(request)
                status, keep = await asyncio.wait_for(read_answer(reader), self.args.timeout)
                outcome = status
            except asyncio.TimeoutError:
                outcome, keep = "timeout", False
            except asyncio.IncompleteReadError as e:
                # The end of the stream: before any byte of an answer, the service closed the
                # connection without answering (as it does when the write limit passes).
                outcome, keep = ("dropped" if not e.partial else "cut"), False
            except (ConnectionResetError, BrokenPipeError):
                outcome, keep = "reset", False
            except (OSError, ValueError, IndexError, asyncio.LimitOverrunError):
                outcome, keep = "error", False
            self.records.append((start, time.monotonic(), target, outcome))
            if not keep:
                writer.close()
                reader = writer = None
        if writer is not None:
            writer.close()


class Sampler:
    """Descriptors of the service and its TCP connections to each store, every 100 ms."""

    def __init__(self, pid, ports):
        self.pid = pid
        self.ports = ports  # [(name, port)]
        self.samples = []  # (time, descriptors, connections to each store in the order of ports)
        self.failure = None

    def take(self):
        fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        inodes = socket_inodes(self.pid)
        remotes = [remote for _, remote, _, _, inode in tcp_sockets() if inode in inodes]
        self.samples.append((time.monotonic(), fds,
                             tuple(remotes.count(port) for _, port in self.ports)))

    async def run(self, stop):
        while not stop.is_set():
            try:
                self.take()
            except OSError as e:
                self.failure = f"cannot read /proc/{self.pid}: {e}"
                return
            try:
                await asyncio.wait_for(stop.wait(), 0.1)
            except asyncio.TimeoutError:
                pass


# ---------------------------------------------------------------- the fault


def stopped(pid):
    """Whether every thread of a process shows the stopped state. A process that has exited counts
    too: a PostgreSQL backend that ended just before its postmaster froze stays a zombie, since
    nobody reaps it."""
    return not running(pid) or all(s in ("T", "Z", "X") for s in thread_states(pid))


async def wait_stopped(pids, limit=10.0):
    """Waits until every thread of every process shows the stopped state."""
    give_up = time.monotonic() + limit
    while True:
        pending = [p for p in pids if not stopped(p)]
        if not pending:
            return
        if time.monotonic() > give_up:
            raise RuntimeError(f"not stopped after {limit:.0f}s: pids {pending}")
        await asyncio.sleep(0.001)


async def freeze(root, with_children):
    os.kill(root, signal.SIGSTOP)
    FROZEN.append(root)
    await wait_stopped([root])
    # The root stopped starts no new process; every child it has now is all there is.
    while with_children:
        new = [p for p in children(root) if p not in FROZEN]
        if not new:
            break
        for p in new:
            try:
                os.kill(p, signal.SIGSTOP)
                FROZEN.append(p)
            except ProcessLookupError:
                pass
        await wait_stopped(FROZEN)


async def kill_frozen(limit=10.0):
    for p in FROZEN:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for p in FROZEN:
        try:
            os.kill(p, signal.SIGCONT)
        except ProcessLookupError:
            pass
    # Gone from the process table, not only dead: pg_ctl takes a postmaster that is still a
    # zombie for a running server, and `scripts/stores start` would then start nothing.
    give_up = time.monotonic() + limit
    while any(proc_state(p) is not None for p in FROZEN):
        if time.monotonic() > give_up:
            raise RuntimeError(f"not gone {limit:.0f}s after SIGKILL: {FROZEN}")
        await asyncio.sleep(0.001)
    FROZEN.clear()


def continue_frozen():
    for p in FROZEN:
        try:
            os.kill(p, signal.SIGCONT)
        except ProcessLookupError:
            pass


async def fault(args, events):
    await asyncio.sleep(args.baseline)
    root = pid_listening_on(args.store_port)
    if root is None:
        raise RuntimeError(f"no process listens on 127.0.0.1:{args.store_port}")
    events["freeze sent"] = time.monotonic()
    await freeze(root, args.with_children)
    events["frozen"] = time.monotonic()
    events["processes"] = len(FROZEN)
    if args.frozen_pids:
        with open(args.frozen_pids, "w") as f:
            f.write("".join(f"{p}\n" for p in FROZEN))
    await asyncio.sleep(args.frozen)
    events["kill sent"] = time.monotonic()
    await kill_frozen()
    events["killed"] = time.monotonic()
    restart = await asyncio.create_subprocess_shell(args.restart, stdin=asyncio.subprocess.DEVNULL,
                                                    stdout=sys.stderr.fileno())
    while restart.returncode is None and "accepting" not in events:
        if accepting(args.store_port):
            events["accepting"] = time.monotonic()
            break
        try:
            await asyncio.wait_for(restart.wait(), 0.005)
        except asyncio.TimeoutError:
            pass
    rc = await restart.wait()
    if rc != 0:
        raise RuntimeError(f"the restart command exited with {rc}: {args.restart}")
    events["returned"] = time.monotonic()
    events.setdefault("accepting", events["returned"])
    await asyncio.sleep(args.after)


# ---------------------------------------------------------------- the report


def outcome_order(outcome):
    order = ["dropped", "cut", "reset", "connect", "error", "timeout"]
    if isinstance(outcome, int):
        return (0, outcome, "")
    return (1, order.index(outcome) if outcome in order else len(order), outcome)


def print_table(args, records, samples, marks, t0, t_end, names):
    """One row per second: answers by outcome (by the time each ended), then the highest samples
    of the descriptors and store connections in that second, then the events in it."""
    ends = [r[1] for r in records]
    stimes = [s[0] for s in samples]
    outcomes = sorted({r[3] for r in records}, key=outcome_order)
    event_at = {}
    for name, t in marks:
        event_at.setdefault(int(t - t0), []).append(name)
    head = ["sec"] + [str(o) for o in outcomes] + ["fds"] + [f"{n} conns" for n in names]
    widths = [max(5, len(h)) for h in head]
    print("  ".join(h.rjust(w) for h, w in zip(head, widths)) + "  event")
    seconds = int(max(ends[-1] if ends else t_end, t_end) - t0) + 1
    for sec in range(seconds):
        lo = bisect.bisect_left(ends, t0 + sec)
        hi = bisect.bisect_left(ends, t0 + sec + 1)
        counts = {}
        for r in records[lo:hi]:
            counts[r[3]] = counts.get(r[3], 0) + 1
        in_sec = samples[bisect.bisect_left(stimes, t0 + sec):bisect.bisect_left(stimes, t0 + sec + 1)]
        cells = [str(sec)] + [str(counts.get(o, 0)) for o in outcomes]
        if in_sec:
            cells.append(str(max(s[1] for s in in_sec)))
            cells += [str(max(s[2][i] for s in in_sec)) for i in range(len(names))]
        else:
            cells += ["-"] * (1 + len(names))
        line = "  ".join(c.rjust(w) for c, w in zip(cells, widths))
        print((line + "  " + ",".join(event_at.get(sec, []))).rstrip())
    return outcomes


def report(args, load, sampler, events, t0, t_end, failure):
    rel = lambda t: t - t0  # noqa: E731
    records = sorted(load.records, key=lambda r: r[1])
    samples = sampler.samples
    names = [name for name, _ in sampler.ports]

    print(f"\n{args.title}: {args.connections} connections to tarn-api; routes:")
    for i, t in enumerate(args.target):
        print(f"  [{i}] {t}")
    marks = [(label, events[name]) for label, name in
             (("frozen", "frozen"), ("killed", "kill sent"), ("gone", "killed"),
              ("accepting", "accepting"), ("returned", "returned")) if name in events]
    if "frozen" in events:
        print(f"frozen: {events['processes']} process(es), every thread stopped "
              f"{(events['frozen'] - events['freeze sent']) * 1000:.1f} ms after SIGSTOP")
    if "killed" in events:
        print(f"killed: every process gone {(events['killed'] - events['kill sent']) * 1000:.1f} "
              "ms after SIGKILL")
    print("events (s from the start of the load): " +
          ", ".join(f"{name} {rel(t):.2f}" for name, t in marks) + f"; load end {rel(t_end):.2f}")
    print("answers per second by status (dropped: the service closed the connection without an "
          "answer); the service's descriptors and TCP connections to each store: highest sample "
          "of the second")
    outcomes = print_table(args, records, samples, marks, t0, t_end, names)

    fail_words = []
    limit = args.deadline + 1.0
    longest = max(records, key=lambda r: r[1] - r[0]) if records else None
    longest_s = longest[1] - longest[0] if longest else 0.0
    pass_longest = longest is not None and longest_s <= limit
    held = sum(1 for r in records if r[1] - r[0] > limit)
    print(f"\nrequests: {len(records)}; " + ", ".join(
        f"{o} {sum(1 for r in records if r[3] == o)}" for o in outcomes))
    if longest:
        print(f"longest request: {longest_s:.3f} s ({longest[3]}, route [{longest[2]}], started "
              f"at {rel(longest[0]):.2f}); held past {limit:.0f} s: {held}; floor <= write limit "
              f"{args.deadline:.0f} s + 1 s: {'PASS' if pass_longest else 'FAIL'}")
    if not pass_longest:
        fail_words.append("longest")
    summary = {"store": args.name, "longest": f"{longest_s:.3f}"}

    if "returned" in events and samples:
        t_freeze = events["freeze sent"]
        t_back = events["returned"]
        # The baseline leaves out the first second, while the connections open.
        base = [s for s in samples if t0 + 1.0 <= s[0] < t_freeze]
        during = [s for s in samples if s[0] >= t_freeze]
        # "After" is the last sample under load: once it stops, the clients' connections close.
        last = [s for s in samples if s[0] <= t_end][-1]
        base_fds = max(s[1] for s in base)
        peak_fds = max(s[1] for s in during)
        after_fds = last[1]
        bound = base_fds + args.fd_slack
        # Back once every later sample stays within the bound.
        back_at = None
        for s in reversed([s for s in during if s[0] <= t_end]):
            if s[1] > bound:
                break
            back_at = s[0]
        back_s = None if back_at is None else max(0.0, back_at - t_back)
        pass_fds = back_s is not None and back_s <= 2.0
        print(f"descriptors: baseline {base_fds} (highest sample; lowest "
              f"{min(s[1] for s in base)}), peak {peak_fds}, after {after_fds}; within baseline "
              f"+ {args.fd_slack} = {bound} "
              + (f"from {back_s:.2f} s after the store's return on" if back_s is not None
                 else "never again")
              + f"; floor <= 2 s: {'PASS' if pass_fds else 'FAIL'}")
        conns = {}
        for i, name in enumerate(names):
            conns[name] = (max(s[2][i] for s in base), max(s[2][i] for s in during), last[2][i])
        print("TCP connections of the service (baseline/peak/after): " + "; ".join(
            f"{name} {'/'.join(map(str, c))}" for name, c in conns.items()))
        print(f"store: port accepting at {rel(events['accepting']):.2f}, restart command done "
              f"(the store's return) at {rel(t_back):.2f}, {t_back - events['killed']:.2f} s "
              f"after the kill")
        firsts = []
        for i in range(len(args.target)):
            first = next((r for r in records if r[2] == i and r[3] == 200
                          and r[1] >= events["killed"]), None)
            if first is None:
                print(f"first 200 of [{i}] after the store's return: none")
                firsts.append(None)
                continue
            firsts.append(first[1] - t_back)
            print(f"first 200 of [{i}] after the store's return: {first[1] - t_back:+.3f} s "
                  f"({first[1] - events['accepting']:+.3f} s from the port accepting)")
        worst_first = None if None in firsts else max(firsts)
        pass_first = worst_first is not None and worst_first <= 1.0
        print(f"first 200 within 1 s of the store's return: {'PASS' if pass_first else 'FAIL'}")
        if not pass_fds:
            fail_words.append("fds")
        if not pass_first:
            fail_words.append("first200")
        mine = conns.get(args.name, ("-", "-", "-"))
        summary.update({
            "fds": f"{base_fds}/{peak_fds}/{after_fds}",
            "fds_back": "never" if back_s is None else f"{back_s:.2f}",
            "conns": "/".join(map(str, mine)),
            "restart": f"{t_back - events['killed']:.2f}",
            "first200": "none" if worst_first is None else f"{worst_first:.3f}",
        })
    else:
        fail_words.append("incomplete")
    if sampler.failure:
        print(sampler.failure)
        fail_words.append("sampler")
    if failure:
        print(f"error: {failure}")
        fail_words.append("error")
    ok = not fail_words
    print("PASS" if ok else f"FAIL ({', '.join(fail_words)})")
    summary["result"] = "PASS" if ok else "FAIL"
    print("SUMMARY " + " ".join(f"{k}={v}" for k, v in summary.items()))
    return ok


async def main(args):
    load = Load(args)
    ports = [(name, int(port)) for name, _, port in (w.partition("=") for w in args.watch)]
    sampler = Sampler(args.pid, ports)
    sampler_stop = asyncio.Event()
    events = {}
    t0 = time.monotonic()
    sampler_task = asyncio.create_task(sampler.run(sampler_stop))
    workers = [asyncio.create_task(load.connection(i)) for i in range(args.connections)]
    failure = None
    try:
        await fault(args, events)
    except Exception as e:  # noqa: BLE001 - reported, and the run counts as failed
        failure = str(e)
        continue_frozen()
    t_end = time.monotonic()
    load.stop.set()
    await asyncio.gather(*workers)
    sampler_stop.set()
    await sampler_task
    if not os.path.exists(f"/proc/{args.pid}") or not running(args.pid):
        failure = failure or "tarn-api died during the run"
    return report(args, load, sampler, events, t0, t_end, failure)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, required=True, help="tarn-api's port on 127.0.0.1")
    p.add_argument("--pid", type=int, required=True, help="the tarn-api process")
    p.add_argument("--name", required=True, help="the store's short name, for the summary")
    p.add_argument("--title", required=True)
    p.add_argument("--store-port", type=int, required=True)
    p.add_argument("--watch", action="append", default=[],
                   help="NAME=PORT: count the service's connections to this store")
    p.add_argument("--with-children", action="store_true",
                   help="freeze and kill the children of the listening process too")
    p.add_argument("--restart", required=True, help="shell command that brings the store back")
    p.add_argument("--target", action="append", required=True, help="a path with its query")
    p.add_argument("--header", action="append", default=[], help="'Name: value' on every request")
    p.add_argument("--connections", type=int, default=32)
    p.add_argument("--baseline", type=float, default=6.0)
    p.add_argument("--frozen", type=float, default=15.0)
    p.add_argument("--after", type=float, default=8.0)
    p.add_argument("--deadline", type=float, default=10.0, help="the service's write limit, s")
    p.add_argument("--timeout", type=float, default=30.0, help="the client's limit per request")
    p.add_argument("--fd-slack", type=int, default=8)
    p.add_argument("--frozen-pids", help="file that lists the frozen processes while they are")
    return p.parse_args()


if __name__ == "__main__":
    arguments = parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        sys.exit(0 if asyncio.run(main(arguments)) else 1)
    finally:
        continue_frozen()
