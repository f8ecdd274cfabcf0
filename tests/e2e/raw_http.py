"""HTTP over plain sockets, byte for byte: for the framing, keep-alive and timing tests, where a
client library would tidy up what is sent or hide what comes back."""

import socket
import time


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
