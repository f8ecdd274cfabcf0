"""Request values that reach the log (error texts under an access line, logfmt fields, the path,
the client address) cannot end a line there: a caller never writes an entry of its own."""

import uuid
from urllib.parse import quote

import pytest

import logs
import raw_http
import reports
import seed
from constants import INTERNAL, RUN_ID as U

REALM = f"forge-realm-{U}"
CAM = f"forge{U}-cam"

# What a forger appends after a line break: a logfmt entry and an access line of its choosing.
FORGED_LOG = 'time="2024-05-17T13:04:59Z" level=info msg="service stopped"'
FORGED_ACCESS = ('[TARN] 2024/05/17 - 13:04:59 | 200 |         850µs |       127.0.0.1 |'
                 ' GET     "/health"')


@pytest.fixture(scope="module")
def data(stores):
    with seed.seeded_objects(f"forge{U}-", [(CAM, REALM, "camera", {})]):
        yield


def q(text):
    return quote(text, safe="")


def quoted(text):
    """How the access line writes a path: in double quotes with backslash escapes (ASCII and
    printable characters only here)."""
    named = {"\a": "a", "\b": "b", "\f": "f", "\n": "n", "\r": "r", "\t": "t", "\v": "v",
             '"': '"', "\\": "\\"}
    out = []
    for ch in text:
        if ch in named:
            out.append("\\" + named[ch])
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append(f"\\x{ord(ch):02x}")
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def lines_with(t, token):
    return [line for line in t.stdout().split("\n") if token in line]


def assert_nothing_forged(t):
    """Every line of the output is one the service wrote: no logfmt line fails to parse or says
    the service stopped, and no access line is malformed."""
    for line in t.stdout().split("\n"):
        if logs.is_log_line(line):
            entry = logs.check_logfmt_line(line)
            assert entry.get("msg") != "service stopped", line
    logs.access_entries(t.stdout())  # asserts every access line is well-formed


# (name, route, query with {token}, caller, status, the value the error text echoes)
ERROR_CASES = [
    ("realm as a logfmt line", "stream", "realmId={token}%0A" + q(FORGED_LOG), "cookie", 403,
     "{token}\n" + FORGED_LOG),
    ("realm with CR LF", "stream", "realmId={token}%0D%0A" + q(FORGED_LOG), "cookie", 403,
     "{token}\r\n" + FORGED_LOG),
    ("object id as an access line", "coverage",
     "obj={token}%0A" + q(FORGED_ACCESS) + "&startTime=1&endTime=2", "cookie", 403,
     "{token}\n" + FORGED_ACCESS),
    ("object id as an access line, extended coverage", "coveragex",
     "obj={token}%0A" + q(FORGED_ACCESS) + "&startTime=1&endTime=2", "cookie", 403,
     "{token}\n" + FORGED_ACCESS),
    ("object id with NUL, escape and C1 controls", "coverage",
     "obj={token}%00%1B%5B2J%C2%85%7F&startTime=1&endTime=2", "cookie", 403,
     "{token}\x00\x1b[2J\x85\x7f"),
]


@pytest.mark.parametrize("name, path, query, caller, status, echoed", ERROR_CASES,
                         ids=[c[0] for c in ERROR_CASES])
def test_error_lines_cannot_be_forged(svc, sid, name, path, query, caller, status, echoed):
    token = "forged" + uuid.uuid4().hex[:12]
    who = {"session_id": sid} if caller == "cookie" else {"headers": INTERNAL}
    answer = reports.ask_report(svc, path, query.format(token=token), **who)
    assert answer.status == status, answer
    assert len(answer.errors) == 1, answer
    echoed = echoed.format(token=token)
    escaped = (echoed.replace("\n", r"\n").replace("\r", r"\r").replace("\x00", r"\x00")
               .replace("\x1b", r"\x1b").replace("\x85", r"\u0085").replace("\x7f", r"\x7f"))
    assert escaped in answer.errors[0], answer
    # The token shows on exactly two lines: the access line (in its quoted query) and the error.
    found = lines_with(svc, token)
    assert len(found) == 2, found
    assert logs.parse_access(found[0]) and found[1] == answer.errors[0], found
    assert not any(c in "".join(found) for c in "\r\x00\x1b\x85\x7f"), found
    assert_nothing_forged(svc)


def test_logfmt_field_from_a_request_stays_one_value(svc):
    """An internal caller's realm total logs the realm as a field of its own line."""
    token = "forged" + uuid.uuid4().hex[:12]
    realm = f"{token} error=none\n{FORGED_LOG}"
    answer = reports.ask_report(svc, "usage", "realmId=" + q(realm), headers=INTERNAL)
    assert answer.status == 200, answer
    found = lines_with(svc, token)
    logged = [line for line in found if logs.is_log_line(line)]
    assert len(logged) == 1 and len(found) == 2, found
    entry = logs.check_logfmt_line(logged[0], level="info",
                                   msg="no usage data in cache, fetching from DB")
    assert entry["realmid"] == realm
    assert "error" not in entry
    assert_nothing_forged(svc)


@pytest.mark.parametrize("encoded, decoded", [
    ("%0A", "\n"), ("%0D", "\r"), ("%0D%0A", "\r\n"), ("%00", "\x00"), ("%1B%5B2J", "\x1b[2J"),
])
def test_path_cannot_start_a_line(svc, encoded, decoded):
    token = "forged" + uuid.uuid4().hex[:12]
    target = f"/api/tarn/{token}{encoded}" + q(FORGED_ACCESS) + f"?m={token}%0A"
    status, _, body = raw_http.get(svc.port, target)
    assert (status, body) == (404, b"404 page not found")
    fields, errors = logs.access_entry_for(svc, token)
    assert errors == []
    assert fields["status"] == 404
    # The path is logged decoded, quoted and escaped; the raw query as it came.
    path = f"/api/tarn/{token}{decoded}{FORGED_ACCESS}?m={token}%0A"
    assert fields["raw_path"] == quoted(path), fields
    assert len(lines_with(svc, token)) == 1
    assert_nothing_forged(svc)


@pytest.mark.parametrize("header", ["X-Forwarded-For", "X-Real-IP"])
def test_client_address_headers_cannot_write_text(svc, header):
    token = "forged" + uuid.uuid4().hex[:12]
    value = f'203.0.113.7 |  GET     "/{token}"'
    status, _, _ = raw_http.get(svc.port, f"/health?checkid={token}-probe", headers={header: value})
    assert status == 200
    fields, _ = logs.access_entry_for(svc, f"{token}-probe")
    assert fields["client"] == "127.0.0.1"
    assert len(lines_with(svc, token)) == 1
