"""Asking the service for a report and checking the answer's framing against its access line;
JSON strings written the way the service writes them."""

import json
import uuid

from logs import access_entry_for
from raw_http import get


def json_string(s):
    """A JSON string as the service writes it: HTML-safe, U+2028/U+2029 escaped."""
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif o < 0x20 or ch in "<>&" or o in (0x2028, 0x2029):
            out.append(f"\\u{o:04x}")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def service_json(value):
    """JSON text as the service writes it: no blanks, strings as json_string writes them and the
    members of a dict in the dict's own order (a map's keys put in byte order by the caller, a
    record's members in their declared order)."""
    if isinstance(value, dict):
        return "{" + ",".join(f"{json_string(k)}:{service_json(v)}" for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ",".join(service_json(v) for v in value) + "]"
    if isinstance(value, str):
        return json_string(value)
    return json.dumps(value)


class Answer:
    """A report's answer with the errors listed under its access line."""

    def __init__(self, status, headers, body, errors):
        self.status, self.headers, self.body, self.errors = status, headers, body, errors

    def __repr__(self):
        return f"Answer({self.status}, {self.body!r}, {self.errors!r})"


def carries_error(status, body):
    """Whether an answer is one the service gives only with an error attached, which its access
    line then lists: a refused session (401, 403), or an envelope whose "debug" is not null."""
    if status in (401, 403):
        return True
    try:
        doc = json.loads(body)
    except ValueError:
        return False
    return isinstance(doc, dict) and doc.get("debug") is not None


def ask_report(t, path, query, session_id=None, headers=None):
    """GET /api/tarn/<path>?query with a cookie session, or else with the given headers. Checks
    that the access line shows the same status and that every answer with a body is JSON."""
    marker = uuid.uuid4().hex[:12]
    hdrs = dict(headers or {})
    if session_id is not None:
        hdrs["Cookie"] = f"PHPSESSID={session_id}"
    status, h, body = get(t.port, f"/api/tarn/{path}?{query}&m={marker}", headers=hdrs, timeout=60)
    fields, errors = access_entry_for(t, marker, min_errors=1 if carries_error(status, body) else 0)
    assert fields["status"] == status
    if status != 500 or body:
        assert h["content-type"] == "application/json; charset=utf-8", (status, h)
    return Answer(status, h, body, errors)
