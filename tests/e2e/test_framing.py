"""How request bodies are framed, and what is refused: bytes the server cannot frame for
certain are never taken for a request of their own, HEAD answers carry no body, Host is
required, and a body over the limit is refused whether declared or sent."""

import uuid

import pytest

import logs
import raw_http
from constants import LOGIN, UNAUTHORIZED

LIMIT = 1024 * 1024


def smuggled(marker):
    return f"GET /health?checkid={marker} HTTP/1.1\r\nHost: x\r\n\r\n".encode()


def assert_refused(svc, raw, status, marker=None):
    """The bytes get one plain-text refusal and the connection closes; no request hidden in
    them is answered or logged."""
    with raw_http.RawConn(svc.port) as c:
        c.send(raw)
        got, headers, body = c.response()
        assert got == status, (got, body)
        assert body.startswith(f"{status} ".encode()), body
        assert headers["connection"] == "close"
        after = c.rest_until_closed()
    if marker:
        assert marker.encode() not in after, after
        assert raw_http.get(svc.port, f"/health?checkid=after-{marker}")[0] == 200
        logs.access_entry_for(svc, f"after-{marker}")
        assert marker not in svc.stdout().replace(f"after-{marker}", "")


# Each: (name, head fields after the request line, body, status). The body ends a chunked
# message and then holds a whole request: a server that frames it wrongly answers that too.
TRANSFER_CODINGS = [
    ("an unknown coding", "Transfer-Encoding: xchunked\r\n", 400),
    ("chunked not last", "Transfer-Encoding: chunked, identity\r\n", 400),
    ("identity", "Transfer-Encoding: identity\r\n", 400),
    ("chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400),
    ("another coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", 501),
    ("identity with a length", "Transfer-Encoding: identity\r\nContent-Length: {n}\r\n", 400),
    ("a length with identity", "Content-Length: {n}\r\nTransfer-Encoding: identity\r\n", 400),
    ("chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: {n}\r\n", 400),
    ("a length with chunked", "Content-Length: {n}\r\nTransfer-Encoding: chunked\r\n", 400),
]


@pytest.mark.parametrize("name, fields, status", TRANSFER_CODINGS,
                         ids=[c[0] for c in TRANSFER_CODINGS])
def test_uncertain_framing_is_refused_and_smuggles_nothing(svc, name, fields, status):
    marker = "SMUGGLED" + uuid.uuid4().hex[:8]
    body = b"0\r\n\r\n" + smuggled(marker)
    head = "GET /health HTTP/1.1\r\nHost: x\r\n" + fields.format(n=len(body)) + "\r\n"
    assert_refused(svc, head.encode() + body, status, marker)


def test_transfer_coding_in_http10_is_refused(svc):
    marker = "SMUGGLED" + uuid.uuid4().hex[:8]
    raw = (b"GET /health HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
           + smuggled(marker))
    assert_refused(svc, raw, 400, marker)


def test_chunked_body_is_only_a_body(svc):
    """A well-framed chunked body is read and dropped, whatever it holds, and the connection
    goes on with the next request."""
    marker = "INBODY" + uuid.uuid4().hex[:8]
    inner = smuggled(marker)
    with raw_http.RawConn(svc.port) as c:
        c.send(b"GET /health?checkid=first HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               + f"{len(inner):x}\r\n".encode() + inner + b"\r\n0\r\n\r\n"
               + b"GET /health?checkid=second HTTP/1.1\r\nHost: x\r\n\r\n")
        first = c.response()
        second = c.response()
    assert (first[0], first[2]) == (200, b'{"checkid":"first","error":""}')
    assert (second[0], second[2]) == (200, b'{"checkid":"second","error":""}')
    assert marker not in svc.stdout()


def test_trailer_fields_do_not_join_the_head(svc):
    """A login sent as a trailer field, after the head was read, admits nobody."""
    marker = uuid.uuid4().hex[:12]
    with raw_http.RawConn(svc.port) as c:
        c.send(f"GET /api/tarn/usage?realmId=r&m={marker} HTTP/1.1\r\nHost: x\r\n"
               "Transfer-Encoding: chunked\r\n\r\n"
               f"0\r\nX-session: {LOGIN}\r\n\r\n".encode())
        status, _, body = c.response()
    assert (status, body) == (401, UNAUTHORIZED)
    fields, errors = logs.access_entry_for(svc, marker, min_errors=1)
    assert fields["status"] == 401 and errors == ["Error #01: empty session object"]


# (name, HEAD target): HEAD is not routed, so each is answered like any other method.
HEADS = [("a route", "/health"), ("no route", "/nope"), ("a trailing slash", "/health/")]


@pytest.mark.parametrize("name, target", HEADS, ids=[c[0] for c in HEADS])
def test_head_answer_has_no_body_and_keeps_the_connection_in_step(svc, name, target):
    with raw_http.RawConn(svc.port) as c:
        c.send(f"HEAD {target} HTTP/1.1\r\nHost: x\r\n\r\n"
               "GET /health?checkid=next HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        status, headers, _ = c.response(head_only=True)
        assert status == 404
        assert headers["content-type"].split(";")[0] == "text/plain"
        assert "content-length" not in headers and "transfer-encoding" not in headers
        # The next answer follows the head at once: no body bytes in between.
        assert c.rest == b"" or c.rest.startswith(b"HTTP/1.1 200 "), c.rest
        status, _, body = c.response()
        assert (status, body) == (200, b'{"checkid":"next","error":""}')


# (name, request line version, fields, status, whether the connection closes)
HOSTS = [
    ("HTTP/1.1 without Host", "1.1", "", 400, True),
    ("two Host fields", "1.1", "Host: x\r\nHost: x\r\n", 400, True),
    ("two different Host fields", "1.1", "Host: a\r\nHost: b\r\n", 400, True),
    ("two Host fields in HTTP/1.0", "1.0", "Host: x\r\nHost: x\r\n", 400, True),
    ("a Host that is no host", "1.1", "Host: a b\r\n", 400, True),
    ("user info in Host", "1.1", "Host: user@x\r\n", 400, True),
    ("HTTP/1.0 without Host", "1.0", "", 200, True),
    ("an IPv6 literal", "1.1", "Host: [::1]:8081\r\n", 200, False),
    ("an empty Host", "1.1", "Host:\r\n", 200, False),
]


@pytest.mark.parametrize("name, version, fields, status, closes", HOSTS, ids=[c[0] for c in HOSTS])
def test_host_field(svc, name, version, fields, status, closes):
    marker = uuid.uuid4().hex[:12]
    with raw_http.RawConn(svc.port) as c:
        c.send(f"GET /health?checkid={marker} HTTP/{version}\r\n{fields}\r\n".encode())
        got, headers, body = c.response()
        assert got == status, body
        if status == 200:
            assert body == f'{{"checkid":"{marker}","error":""}}'.encode()
            logs.access_entry_for(svc, marker)
        else:
            assert body == b"400 Bad Request"
        if closes:
            c.rest_until_closed()
        else:
            c.send(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            assert c.response()[0] == 200
    if status != 200:
        assert marker not in svc.stdout()


CHUNKED_HEAD = b"GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
LENGTH_HEAD = b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
HALF = b"a" * (LIMIT // 2)

# (name, bytes sent, status). Over the limit the refusal comes as soon as the size is known,
# also when the client sends the body without waiting for it.
BODY_LIMITS = [
    ("a declared length over the limit", LENGTH_HEAD % (LIMIT + 1), 413),
    ("a declared length over the limit, body sent", LENGTH_HEAD % (LIMIT + 1) + b"a" * (LIMIT + 1),
     413),
    ("a huge declared length", LENGTH_HEAD % (1 << 62), 413),
    ("one chunk over the limit", CHUNKED_HEAD + b"%x\r\n" % (LIMIT + 1), 413),
    ("chunks over the limit together",
     CHUNKED_HEAD + b"%x\r\n" % len(HALF) + HALF + b"\r\n%x\r\n" % (len(HALF) + 1), 413),
]


@pytest.mark.parametrize("name, raw, status", BODY_LIMITS, ids=[c[0] for c in BODY_LIMITS])
def test_body_over_the_limit(svc, name, raw, status):
    assert_refused(svc, raw, status)


def test_body_at_the_limit_is_served(svc):
    for raw in (LENGTH_HEAD % LIMIT + b"a" * LIMIT,
                CHUNKED_HEAD + (b"%x\r\n" % len(HALF) + HALF + b"\r\n") * 2 + b"0\r\n\r\n"):
        with raw_http.RawConn(svc.port) as c:
            c.send(raw)
            assert c.response()[0] == 200


# (name, chunked body): each is followed by a request that must never be answered.
MALFORMED_CHUNKS = [
    ("a size that is not hexadecimal", b"zz\r\n"),
    ("a negative size", b"-5\r\nhello\r\n"),
    ("a blank before the size", b" 5\r\nhello\r\n"),
    ("a size beyond 64 bits", b"10000000000000000\r\n"),
    ("data longer than its size", b"3\r\nhello\r\n0\r\n\r\n"),
    ("a broken extension", b"5;\r\nhello\r\n0\r\n\r\n"),
    ("a length in the trailer", b"0\r\nContent-Length: 5\r\n\r\n"),
]


@pytest.mark.parametrize("name, body", MALFORMED_CHUNKS, ids=[c[0] for c in MALFORMED_CHUNKS])
def test_malformed_chunk_is_refused(svc, name, body):
    marker = "SMUGGLED" + uuid.uuid4().hex[:8]
    assert_refused(svc, CHUNKED_HEAD + body + smuggled(marker), 400, marker)
