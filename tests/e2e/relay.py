"""A loopback TCP relay that delays everything it carries by the same time each way: the bytes,
the end of each direction (FIN) and a reset (RST). Put between a proxy and the service, it gives
the path the latency of a real network, so that a request the proxy sends on a connection the
service is closing crosses the close on the way, as it does in production.

Run as a program it prints its port on a line of its own once it listens, then relays until it
is ended (SIGTERM or SIGINT):

    python3 relay.py --target 127.0.0.1:8081 [--delay-ms 1] [--port 0] [--events FILE]

With --events, each connection's events are appended to FILE as JSON lines with their time
(monotonic seconds) and the connection's number: "open", "request" (bytes from the client),
"close_from_target" (the target's FIN), "reset_from_target", "close_from_client",
"reset_from_client". Only 127.0.0.1 is ever listened on or connected to.
"""

import argparse
import errno
import heapq
import itertools
import json
import select
import signal
import socket
import struct
import sys
import time

LOOPBACK = "127.0.0.1"
_FIN = object()
_RST = object()
_READ = select.EPOLLIN | select.EPOLLRDHUP


class _Direction:
    """One way of a relayed connection: what was read from `src` waits in `queue` until its time
    comes, then goes to `dst` in the order it was read."""

    def __init__(self, pair, src, dst, name):
        self.pair = pair
        self.src = src
        self.dst = dst
        self.name = name  # "up" (client to target) or "down" (target to client)
        self.reading = True
        self.queue = []  # [(due, item)] in order; item is bytes, _FIN or _RST
        self.out = b""  # due bytes that dst has not taken yet
        self.fin_due = False  # the FIN goes once `out` is sent
        self.done = False  # the FIN went
        self.reset_seen = False


class _Pair:
    """A relayed connection: the client's socket and ours to the target."""

    def __init__(self, ident, client, target):
        self.id = ident
        self.client = client
        self.target = target
        self.up = _Direction(self, client, target, "up")
        self.down = _Direction(self, target, client, "down")
        self.closed = False


class Relay:
    """The relay's event loop: one thread, non-blocking sockets, a heap of due items."""

    def __init__(self, target_port, delay, port=0, events=None):
        self.target = (LOOPBACK, target_port)
        self.delay = delay
        self.events = events
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((LOOPBACK, port))
        self.listener.listen(1024)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]
        self.epoll = select.epoll()
        self.epoll.register(self.listener.fileno(), select.EPOLLIN)
        self.by_fd = {}  # fd -> pair
        self.registered = set()  # fds of relayed sockets that epoll watches
        self.timers = []  # heap of (due, seq, direction)
        self.seq = itertools.count()
        self.ids = itertools.count(1)

    def log(self, pair, what):
        if self.events:
            self.events.write(json.dumps({"t": time.monotonic(), "conn": pair.id, "event": what})
                              + "\n")
            self.events.flush()

    # ---------------------------------------------------------------- sockets

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except BlockingIOError:
                return
            target = socket.socket()
            try:
                target.connect(self.target)
            except OSError:
                _reset(client)  # nothing listens there: the client is refused
                target.close()
                continue
            pair = _Pair(next(self.ids), client, target)
            for s in (client, target):
                s.setblocking(False)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.by_fd[s.fileno()] = pair
                self.epoll.register(s.fileno(), _READ)
                self.registered.add(s.fileno())
            self.log(pair, "open")

    def readable(self, pair, d):
        """Reads what `d.src` has: bytes, its end or its reset, each queued for later."""
        while d.reading:
            try:
                data = d.src.recv(65536)
            except BlockingIOError:
                return
            except OSError as e:
                if e.errno not in (errno.ECONNRESET, errno.EPIPE, errno.ETIMEDOUT):
                    raise
                self.lost(pair, d)
                return
            if not data:
                d.reading = False
                self.log(pair, "close_from_target" if d.name == "down" else "close_from_client")
                self.schedule(d, _FIN)
                self.watch(pair)
                return
            if d.name == "up":
                self.log(pair, "request")
            self.schedule(d, data)

    def lost(self, pair, d):
        """`d.src` was reset: the reset goes to the other side after the delay, after whatever
        was read before it (a FIN included)."""
        if not d.reset_seen:
            d.reset_seen = True
            d.reading = False
            self.log(pair, "reset_from_target" if d.name == "down" else "reset_from_client")
            self.schedule(d, _RST)
        self.forget(d.src)

    def forget(self, sock):
        """Stops watching sock: nothing more can come from it."""
        fd = sock.fileno()
        if fd in self.registered:
            self.registered.discard(fd)
            self.epoll.unregister(fd)

    def watch(self, pair):
        """Asks for reads only on a socket still being read, for writes only while bytes wait for
        it; epoll reports errors (a reset after a FIN) in any case."""
        if pair.closed:
            return
        for sock, reading, writing in ((pair.client, pair.up, pair.down),
                                       (pair.target, pair.down, pair.up)):
            fd = sock.fileno()
            if fd in self.registered:
                self.epoll.modify(fd, (_READ if reading.reading else 0) |
                                  (select.EPOLLOUT if writing.out else 0))

    # ---------------------------------------------------------------- timing

    def schedule(self, d, item):
        due = time.monotonic() + self.delay
        d.queue.append((due, item))
        heapq.heappush(self.timers, (due, next(self.seq), d))

    def run_due(self):
        now = time.monotonic()
        while self.timers and self.timers[0][0] <= now:
            _, _, d = heapq.heappop(self.timers)
            self.deliver(d, now)

    def deliver(self, d, now):
        pair = d.pair
        if pair.closed:
            return
        while d.queue and d.queue[0][0] <= now:
            _, item = d.queue.pop(0)
            if item is _RST:
                _reset(d.dst)
                self.close(pair)
                return
            if item is _FIN:
                d.fin_due = True
            else:
                d.out += item
        self.flush(d)

    def flush(self, d):
        pair = d.pair
        while d.out:
            try:
                n = d.dst.send(d.out)
            except BlockingIOError:
                break
            except OSError:
                # dst was reset: that reset goes back the other way.
                d.out = b""
                self.lost(pair, pair.down if d is pair.up else pair.up)
                return
            d.out = d.out[n:]
        if not d.out and d.fin_due and not d.done:
            d.done = True
            try:
                d.dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        if pair.up.done and pair.down.done:
            self.close(pair)
        else:
            self.watch(pair)

    def close(self, pair):
        if pair.closed:
            return
        pair.closed = True
        for s in (pair.client, pair.target):
            fd = s.fileno()
            if fd >= 0:
                self.by_fd.pop(fd, None)
                self.forget(s)
                s.close()

    # ---------------------------------------------------------------- loop

    def serve(self):
        while True:
            timeout = -1
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for fd, mask in self.epoll.poll(timeout):
                if fd == self.listener.fileno():
                    self.accept()
                    continue
                pair = self.by_fd.get(fd)
                if pair is None or pair.closed:
                    continue
                sock = pair.client if fd == pair.client.fileno() else pair.target
                d = pair.up if sock is pair.client else pair.down
                if not d.reading:
                    if mask & (select.EPOLLERR | select.EPOLLHUP):
                        # Past its FIN a socket reports only its end: a reset (an error), or
                        # both ways shut with nothing more to come.
                        err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                        if err or mask & select.EPOLLERR:
                            self.lost(pair, d)
                        else:
                            self.forget(sock)
                        continue
                elif mask & (_READ | select.EPOLLHUP | select.EPOLLERR):
                    self.readable(pair, d)  # a reset shows as the read's error
                if mask & select.EPOLLOUT and not pair.closed:
                    self.flush(pair.down if sock is pair.client else pair.up)
            self.run_due()


def _reset(sock):
    """Closes sock with a reset (RST) instead of a FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--target", required=True, help="127.0.0.1:PORT to relay to")
    ap.add_argument("--delay-ms", type=float, default=1.0, help="delay each way (ms)")
    ap.add_argument("--port", type=int, default=0, help="port to listen on (0: any free one)")
    ap.add_argument("--events", help="file to append connection events to (JSON lines)")
    args = ap.parse_args(argv)
    host, _, port = args.target.rpartition(":")
    if host not in (LOOPBACK, "localhost"):
        ap.error("the relay only reaches 127.0.0.1")
    events = open(args.events, "a", encoding="utf-8") if args.events else None
    relay = Relay(int(port), args.delay_ms / 1000.0, args.port, events)

    def stop(*_):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print(relay.port, flush=True)
    relay.serve()


if __name__ == "__main__":
    sys.exit(main())
