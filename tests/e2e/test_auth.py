"""Session authentication in front of the report routes: the session cookie read from Redis, the
internal login header, and every refusal with its access-log error and its log line."""

import json
import re
import socket
import uuid

import pytest

import logs
import raw_http
import reports
import seed
from constants import EMPTY_REPORT, FORBIDDEN, LOGIN, RUN_ID as U, UNAUTHORIZED

REALM = f"auth-realm-{U}"
OTHER_REALM = f"auth-other-{U}"
DEFAULT_REALM = "00000000-0000-0000-0000-000000000054"


def new_id():
    return "s" + uuid.uuid4().hex


@pytest.fixture
def session(stores):
    """session(record) stores a record under a fresh id and returns the id; removed afterwards."""
    made = []

    def make(record, session_id=None):
        sid = session_id if session_id is not None else new_id()
        seed.put_session(sid, record)
        made.append(sid)
        return sid

    yield make
    for sid in made:
        seed.drop_session(sid)


@pytest.fixture
def no_empty_id_key(stores):
    """The key the empty session id reads ("SESSION:") is absent during the test."""
    seed.drop_session("")
    yield
    seed.drop_session("")


class Answer:
    def __init__(self, status, headers, body, errors, new_logs):
        self.status, self.headers, self.body = status, headers, body
        self.errors, self.new_logs = errors, new_logs


def call(t, headers=(), realm=REALM):
    """GET /api/tarn/stream for realm with the given header pairs (names may repeat); returns the
    answer, the error lines under its access line and the log lines written meanwhile."""
    marker = uuid.uuid4().hex[:12]
    target = f"/api/tarn/stream?realmId={realm}&m={marker}"
    logs_before = len([l for l in t.lines() if logs.is_log_line(l)])
    head = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{t.port}\r\nConnection: close\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers)
    with socket.create_connection(("127.0.0.1", t.port), timeout=15) as s:
        s.sendall(head.encode("latin-1") + b"\r\n")
        status, h, body, _ = raw_http.recv_response(s, 15)
    fields, errors = logs.access_entry_for(
        t, marker, min_errors=1 if reports.carries_error(status, body) else 0)
    assert fields["status"] == status
    new_logs = [l for l in t.lines() if logs.is_log_line(l)][logs_before:]
    return Answer(status, h, body, errors, new_logs)


def assert_admitted(a, body=EMPTY_REPORT):
    assert (a.status, a.body) == (200, body), (a.status, a.body, a.errors)
    assert a.headers["content-type"] == "application/json; charset=utf-8"
    assert a.errors == [] and a.new_logs == []


def assert_refused(t, a, error, session_id=None):
    """401 with the exact body and error line; with a session id, one info line naming its
    redacted form (and the id itself nowhere), without one no log line at all."""
    assert (a.status, a.body) == (401, UNAUTHORIZED), (a.status, a.body, a.errors)
    assert a.headers["content-type"] == "application/json; charset=utf-8"
    assert len(a.errors) == 1, a.errors
    got = a.errors[0][len("Error #01: "):]
    assert a.errors[0].startswith("Error #01: ")
    if session_id is None:
        assert got == error
        assert a.new_logs == []
        return got
    red = seed.redacted(session_id)
    assert re.fullmatch(error.format(red=re.escape(red)), got), (error, got)
    assert len(a.new_logs) == 1, a.new_logs
    entry = logs.check_logfmt_line(a.new_logs[0], level="info")
    assert set(entry) == {"time", "level", "msg"}, a.new_logs[0]
    assert entry["msg"] == f"error checking session {red}: {got}"
    if session_id:
        assert session_id not in t.stdout() and session_id not in t.stderr()
    return got


def cookie(value):
    return [("Cookie", f"PHPSESSID={value}")]


# ---------------------------------------------------------------- the cookie path, admitted


@pytest.mark.parametrize("record", [
    seed.logged_in(REALM),  # its "sessionid" differs from the cookie: the cookie's id counts
    {"realm": REALM, "status": "LoggedIn", "roleid": "r"},
    {"REALM": REALM, "Status": "LoggedIn", "RoleID": "r", "SessionId": "x"},
    {**seed.logged_in(REALM), "username": None, "user_ip": None, "unknown": [1, {"a": 2}],
     "realm_extra": 5},
    "  \n" + json.dumps(seed.logged_in(REALM)) + "\t ",
], ids=["full", "minimal", "names-in-other-case", "nulls-and-unknown-members", "blanks-around"])
def test_stored_session_admits_its_own_realm_only(svc, session, record):
    sid = session(record)
    assert_admitted(call(svc, cookie(sid)))
    # Not an internal session: another realm, also one differing in letter case, is refused.
    for realm in (OTHER_REALM, REALM.upper()):
        a = call(svc, cookie(sid), realm=realm)
        assert (a.status, a.body) == (403, FORBIDDEN), (realm, a.status, a.body)
        assert len(a.errors) == 1 and a.new_logs == []
    assert sid not in svc.stdout() and sid not in svc.stderr()


@pytest.mark.parametrize("stored_id, header", [
    ("{u}", 'PHPSESSID="{u}"'),
    ("{u}", "theme=dark; PHPSESSID={u}; lang=en"),
    ("{u} a/b+c", "PHPSESSID={u}+a%2Fb%2Bc"),
    ("{u}\u00e9", "PHPSESSID={u}%C3%A9"),
    ("{u}", 'PHPSESSID=bad"value; PHPSESSID={u}'),
    ("{u}", "PHPSESSID=bad\\value; PHPSESSID={u}"),
    ("{u}", "PHPSESSID={u}; PHPSESSID=second"),
], ids=["quoted", "among-others", "percent-and-plus", "percent-utf8", "malformed-quote-first",
        "malformed-backslash-first", "first-of-two"])
def test_cookie_value_forms(svc, session, stored_id, header):
    u = new_id()
    sid = session(seed.logged_in(REALM), stored_id.format(u=u))
    assert_admitted(call(svc, [("Cookie", header.format(u=u))]))
    assert sid not in svc.stdout()


# ---------------------------------------------------------------- the cookie path, refused


NOT_JSON = r"Error unmarhaling session json: .+"

REFUSED_RECORDS = [
    # (id, stored record or None for no key, error text as a pattern ({red}: the redacted id),
    #  whether the refusal is logged)
    ("missing-key", None, r"Session not found", True),
    ("not-json", "not json", NOT_JSON, True),
    ("truncated", '{"realm": "x", ', NOT_JSON, True),
    ("empty-text", "", NOT_JSON, True),
    ("trailing-garbage", json.dumps(seed.logged_in(REALM)) + " x", NOT_JSON, True),
    ("array", json.dumps([seed.logged_in(REALM)]), NOT_JSON, True),
    ("string", '"LoggedIn"', NOT_JSON, True),
    ("realm-number", json.dumps(seed.logged_in(5)), NOT_JSON, True),
    ("realm-object", json.dumps(seed.logged_in({"id": REALM})), NOT_JSON, True),
    ("unused-member-number", json.dumps({**seed.logged_in(REALM), "username": 7}), NOT_JSON,
     True),
    ("roleid-bool", json.dumps(seed.logged_in(REALM, roleid=True)), NOT_JSON, True),
    ("status-lower-case", json.dumps(seed.logged_in(REALM, status="loggedin")), r"Not logged in",
     True),
    ("status-upper-case", json.dumps(seed.logged_in(REALM, status="LOGGEDIN")), r"Not logged in",
     True),
    ("status-blank", json.dumps(seed.logged_in(REALM, status="LoggedIn ")), r"Not logged in",
     True),
    ("status-absent", json.dumps({"realm": REALM, "roleid": "r"}), r"Not logged in", True),
    ("json-null", "null", r"Not logged in", True),
    ("empty-object", "{}", r"Not logged in", True),
    ("status-before-realm", json.dumps({"realm": "", "status": "out", "roleid": ""}),
     r"Not logged in", True),
    ("realm-empty", json.dumps(seed.logged_in("")), r"Invalid session {red}: empty realm", True),
    ("realm-null", json.dumps(seed.logged_in(None)), r"Invalid session {red}: empty realm", True),
    ("realm-absent", json.dumps({"status": "LoggedIn", "roleid": "r"}),
     r"Invalid session {red}: empty realm", True),
    ("realm-before-role", json.dumps({"status": "LoggedIn", "realm": ""}),
     r"Invalid session {red}: empty realm", True),
    ("roleid-absent", json.dumps({"status": "LoggedIn", "realm": REALM}), "empty session object",
     False),
    ("roleid-empty", json.dumps(seed.logged_in(REALM, roleid="")), "empty session object", False),
]


@pytest.mark.parametrize("record, error, logged", [r[1:] for r in REFUSED_RECORDS],
                         ids=[r[0] for r in REFUSED_RECORDS])
def test_stored_session_refusals(svc, session, record, error, logged):
    sid = new_id() if record is None else session(record)
    a = call(svc, cookie(sid))
    if logged:
        assert_refused(svc, a, error, session_id=sid)
    else:
        assert_refused(svc, a, error)
    assert sid not in svc.stdout() and sid not in svc.stderr()


def test_value_of_another_type_is_a_redis_error(svc, stores):
    sid = new_id()
    seed.redis_cli("HSET", seed.session_key(sid), "realm", REALM)
    try:
        got = assert_refused(svc, call(svc, cookie(sid)), r"Error reading session data: .+",
                             session_id=sid)
        assert "WRONGTYPE" in got
    finally:
        seed.drop_session(sid)


def test_cookie_value_is_percent_decoded_before_the_lookup(svc, session):
    """The record stored under the undecoded text is not the one looked up."""
    u = new_id()
    session(seed.logged_in(REALM), f"{u}%41")
    assert_refused(svc, call(svc, cookie(f"{u}%41")), "Session not found", session_id=f"{u}A")


@pytest.mark.parametrize("header", [
    "PHPSESSID=", 'PHPSESSID=""', "PHPSESSID=%zz{u}", "PHPSESSID={u}%4", "PHPSESSID={u}%",
    "PHPSESSID=; PHPSESSID={u}",
], ids=["empty", "empty-quoted", "bad-escape", "short-escape", "lone-percent", "empty-first"])
def test_empty_session_id_reads_its_own_key(svc, session, no_empty_id_key, header):
    """An empty value, or one with a malformed escape, is the empty id: the key "SESSION:" is
    read (a record there that cannot be decoded shows it), the empty id never names a session,
    and an internal login header beside the cookie does not help."""
    u = new_id()
    session(seed.logged_in(REALM), u)
    headers = [("Cookie", header.format(u=u)), ("X-session", LOGIN)]
    assert_refused(svc, call(svc, headers), "Session not found", session_id="")
    session("not json", "")
    assert_refused(svc, call(svc, headers), NOT_JSON, session_id="")
    session(seed.logged_in(REALM), "")
    assert_refused(svc, call(svc, headers), "Session not found", session_id="")


# ---------------------------------------------------------------- the internal login header


@pytest.mark.parametrize("headers, realm", [
    ([("X-session", LOGIN)], REALM),
    ([("X-session", LOGIN)], DEFAULT_REALM),
    ([("x-session", LOGIN)], OTHER_REALM),
    ([("X-SESSION", LOGIN)], OTHER_REALM),
    ([("X-session", LOGIN), ("X-realmid", ""), ("X-roleid", "")], OTHER_REALM),
    ([("X-session", LOGIN), ("X-realmid", REALM), ("X-roleid", "role-9")], OTHER_REALM),
    ([("X-session", LOGIN), ("x-REALMID", REALM)], REALM.upper()),
    ([("X-session", LOGIN), ("X-session", "wrong")], OTHER_REALM),
    ([("X-session", LOGIN), ("Cookie", "PHPSESSIDX=1; phpsessid=2; theme=dark")], OTHER_REALM),
    ([("X-session", LOGIN), ("Cookie", 'PHPSESSID=bad"value')], OTHER_REALM),
], ids=["own-realm", "default-realm", "lower-case-name", "upper-case-name", "empty-ids",
        "given-ids", "case-differs", "first-value-counts", "other-cookie-names",
        "malformed-cookie-is-none"])
def test_internal_header_admits_any_realm(svc, headers, realm):
    assert_admitted(call(svc, headers, realm=realm))


@pytest.mark.parametrize("headers", [
    [],
    [("X-session", "")],
    [("X-session", LOGIN.lower())],
    [("X-session", LOGIN + "x")],
    [("X-session", LOGIN[:-1])],
    [("X-session", "wrong"), ("X-session", LOGIN)],
    [("X-session-id", LOGIN)],
    [("X-realmid", REALM), ("X-roleid", "r")],
    [("Authorization", LOGIN)],
], ids=["none", "empty", "case-differs", "longer", "shorter", "second-value", "other-name",
        "ids-without-login", "authorization"])
def test_internal_header_refusals(svc, headers):
    assert_refused(svc, call(svc, headers), "empty session object")


def test_cookie_name_is_exact(svc, session):
    sid = session(seed.logged_in(REALM))
    for name in ("phpsessid", "PHPSESSIDX", "XPHPSESSID"):
        assert_refused(svc, call(svc, [("Cookie", f"{name}={sid}")]), "empty session object")


@pytest.mark.parametrize("case", ["missing", "not-logged-in", "other-realm"])
def test_cookie_alone_decides(svc, session, case):
    """With a PHPSESSID cookie the internal header is ignored, whatever the cookie holds."""
    login = [("X-session", LOGIN), ("X-realmid", REALM)]
    if case == "missing":
        sid = new_id()
        assert_refused(svc, call(svc, cookie(sid) + login), "Session not found", session_id=sid)
    elif case == "not-logged-in":
        sid = session(seed.logged_in(REALM, status="LoggedOut"))
        assert_refused(svc, call(svc, cookie(sid) + login), "Not logged in", session_id=sid)
    else:
        sid = session(seed.logged_in(OTHER_REALM))
        a = call(svc, cookie(sid) + login, realm=REALM)
        assert (a.status, a.body) == (403, FORBIDDEN), (a.status, a.body)


def test_valid_cookie_with_wrong_header(svc, session):
    sid = session(seed.logged_in(REALM))
    assert_admitted(call(svc, cookie(sid) + [("X-session", "wrong")]))


@pytest.mark.parametrize("login", [None, ""], ids=["unset", "empty"])
def test_without_login_value_the_header_never_admits(launch, login):
    t = launch({"MARIGOLD_LOGIN_HEADER": login})
    for headers in ([("X-session", "")], [("X-session", LOGIN)], [("X-session", " ")],
                    [("X-session", ""), ("X-realmid", REALM), ("X-roleid", "r")]):
        assert_refused(t, call(t, headers), "empty session object")
    t.stop()


def test_session_changes_take_effect_on_the_next_request(svc, session):
    """There is no session cache: every request reads the record afresh."""
    sid = session(seed.logged_in(REALM))
    assert_admitted(call(svc, cookie(sid)))
    seed.put_session(sid, seed.logged_in(REALM, status="LoggedOut"))
    assert_refused(svc, call(svc, cookie(sid)), "Not logged in", session_id=sid)
    seed.drop_session(sid)
    assert_refused(svc, call(svc, cookie(sid)), "Session not found", session_id=sid)
    seed.put_session(sid, seed.logged_in(OTHER_REALM))
    assert_admitted(call(svc, cookie(sid), realm=OTHER_REALM))
