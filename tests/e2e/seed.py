"""Writing test data into the stores the service reads: PostgreSQL rows through psql and Redis
keys through redis-cli, both reached with the store variables of the test session."""

import contextlib
import hashlib
import json
import os
import subprocess
import uuid


def _run(argv, env=None, stdin=None):
    p = subprocess.run(argv, input=stdin, env=env, capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, f"{argv[0]} failed ({p.returncode}):\n{p.stdout}\n{p.stderr}"
    return p.stdout


# ---------------------------------------------------------------- PostgreSQL


def sql_literal(v):
    """A SQL literal: NULL, a number, or a quoted text."""
    if v is None:
        return "NULL"
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return repr(v)
    return "'" + str(v).replace("'", "''") + "'"


def psql(sql):
    """Runs SQL in the service's database as the service's role; returns psql's unaligned output."""
    env = dict(os.environ)
    env["PGPASSWORD"] = os.environ.get("DB_MARIGOLD_DB_SERVICE_PASS", "")
    env["PGSSLMODE"] = os.environ.get("DB_PGSSLMODE", "disable")
    argv = ["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
            "-h", os.environ["DB_MARIGOLD_DB_SERVICE_HOST"],
            "-p", os.environ["DB_MARIGOLD_DB_SERVICE_PORT"],
            "-U", os.environ.get("DB_MARIGOLD_DB_SERVICE_USER", "vell"),
            "-d", os.environ.get("DB_MARIGOLD_DB_SERVICE_DATABASE", "vell")]
    return _run(argv, env=env, stdin=sql)


def insert(table, rows):
    """INSERT of rows (tuples of values in the table's column order) in one statement."""
    if not rows:
        return
    values = ",\n".join("(" + ", ".join(sql_literal(v) for v in row) + ")" for row in rows)
    psql(f"INSERT INTO {table} VALUES\n{values};\n")


def add_objects(objects):
    """objects: [(obj, realm, type, {attr: val})]."""
    insert("_objs", [(obj, realm, typ) for obj, realm, typ, _ in objects])
    insert("_obj_attr", [(obj, a, v) for obj, _, _, attrs in objects for a, v in attrs.items()])


def add_bandwidth(rows):
    """rows: [(objid, ts, consumed)], ts in seconds since 1970 as an int or a decimal text
    ("1700000000.5"); the stamp is computed by the server, so fractions are exact."""
    if not rows:
        return
    values = ",\n".join(
        f"({sql_literal(o)}, to_timestamp(0) + interval {sql_literal(str(ts) + ' seconds')}, "
        f"{sql_literal(n)})" for o, ts, n in rows)
    psql(f"INSERT INTO tarn_bw_stat VALUES\n{values};\n")


def remove_objects(prefix):
    """Deletes every object, attribute and statistics row whose object id starts with prefix."""
    like = sql_literal(prefix.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%")
    psql(f"DELETE FROM tarn_bw_stat WHERE objid LIKE {like};\n"
         f"DELETE FROM _obj_attr WHERE obj LIKE {like};\n"
         f"DELETE FROM _objs WHERE obj LIKE {like};\n")


@contextlib.contextmanager
def seeded_objects(prefix, objects):
    """`objects` (add_objects rows whose ids start with prefix) in PostgreSQL for the length of a
    with block, and nothing else under that prefix; removed at the end."""
    remove_objects(prefix)
    add_objects(objects)
    try:
        yield
    finally:
        remove_objects(prefix)


# The attributes of a camera with one storage bucket that keeps a day.
ONE_BUCKET = {"STORAGE_BUCKETS": json.dumps(
    [{"bucket": "b", "poolid": "p", "ttlHrs": "24", "assigned": 1}])}


# ---------------------------------------------------------------- Redis


def redis_cli(*args, raw=False):
    """One redis-cli command against the session's Redis; returns its output, replies quoted
    unless `raw`."""
    env = dict(os.environ)
    password = os.environ.get("REDIS_MARIGOLD_REDIS_SERVICE_PASS", "")
    if password:
        env["REDISCLI_AUTH"] = password
    argv = ["redis-cli", "--raw" if raw else "--no-raw", "-h", os.environ["REDIS_MARIGOLD_REDIS_SERVICE_HOST"],
            "-p", os.environ["REDIS_MARIGOLD_REDIS_SERVICE_PORT"], *args]
    out = _run(argv, env=env, stdin="")
    assert not out.startswith("(error)"), f"redis-cli {args!r}: {out}"
    return out


def session_key(session_id):
    return "SESSION:" + session_id


def put_session(session_id, record):
    """Stores a session record: a dict is written as JSON, a str is written as it is."""
    text = record if isinstance(record, str) else json.dumps(record)
    redis_cli("SET", session_key(session_id), text)


def drop_session(session_id):
    redis_cli("DEL", session_key(session_id))


def logged_in(realm, roleid="role-1", **extra):
    """A session record the front end writes for a logged-in user."""
    rec = {"sessionid": "front-end-id", "realm": realm, "status": "LoggedIn",
           "create_time": "2024-01-01T00:00:00Z", "username": "jane", "userid": "u-1",
           "auditid": "a-1", "roleid": roleid, "user_ip": "198.51.100.4",
           "user_agent": "Mozilla/5.0", "csrf_token": "t0k3n"}
    rec.update(extra)
    return rec


@contextlib.contextmanager
def cookie_session(realm):
    """A logged-in front-end session of `realm` for the length of a with block; yields its id."""
    session_id = "s" + uuid.uuid4().hex
    put_session(session_id, logged_in(realm))
    try:
        yield session_id
    finally:
        drop_session(session_id)


def redacted(session_id):
    """How the service names a session in its logs and error texts."""
    return hashlib.sha256(session_id.encode()).hexdigest()[:12]


# ---------------------------------------------------------------- InfluxDB


def _influx(path, params, body=None):
    """One request to the session's InfluxDB; returns (status, body text)."""
    import urllib.error
    import urllib.parse
    import urllib.request
    url = (f"http://127.0.0.1:{os.environ['INFLUX_INFLUXDB_PORT']}{path}?"
           + urllib.parse.urlencode(params))
    req = urllib.request.Request(url, data=body if body is not None else b"", method="POST")
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def influx_db():
    return os.environ.get("INFLUX_INFLUXDB_DBNAME", "tarn_db")


def _tag(v):
    """A tag value in line protocol: commas, equal signs and blanks escaped."""
    return str(v).replace("\\", "\\\\").replace(",", "\\,").replace("=", "\\=").replace(" ", "\\ ")


def job_line(objid, ts, stream, size, location="cloud", realmid="realm", poolid="pool",
             length=10, codec=1):
    """A point of the "jobs" measurement in line protocol (ts in whole seconds since 1970).
    A tag given as None is left out of the point; so is a field given as None."""
    tags = [("objid", objid), ("realmid", realmid), ("location", location), ("stream", stream),
            ("poolid", poolid)]
    tag_text = "".join(f",{k}={_tag(v)}" for k, v in tags if v is not None and v != "")
    fields = [("size", size), ("length", length), ("codec", codec)]
    field_text = ",".join(f"{k}={v}i" for k, v in fields if v is not None)
    return f"jobs{tag_text} {field_text} {ts}"


def write_jobs(lines, precision="s", db=None):
    """Writes job points (line protocol texts, see job_line), their times in the given precision,
    into the session's database or into `db`."""
    if not lines:
        return
    status, text = _influx("/write", {"db": db or influx_db(), "precision": precision},
                           ("\n".join(lines) + "\n").encode())
    assert status == 204, f"influx write failed ({status}): {text}"


def influx_rows(statement, params=None):
    """The rows a SELECT statement finds in the session's database, with bound parameters and
    times in nanoseconds since 1970: a dict per row by column (None where the point has no such
    tag or field), the answer's series one after another. Fails on any error of the query."""
    status, text = _influx("/query", {"db": influx_db(), "epoch": "ns", "q": statement,
                                      "params": json.dumps(params or {})})
    assert status == 200, f"influx query failed ({status}): {text}"
    result, = json.loads(text)["results"]
    assert "error" not in result, f"influx statement failed: {result['error']}"
    assert not result.get("partial"), "influx answered only a part of the rows"
    return [dict(zip(s["columns"], row)) for s in result.get("series", []) for row in s["values"]]


def drop_jobs(objids, tag="objid"):
    """Removes every job point of the given objects (or whose `tag` has one of the values)."""
    for objid in objids:
        quoted = "'" + objid.replace("\\", "\\\\").replace("'", "\\'") + "'"
        status, text = _influx("/query", {"db": influx_db(),
                                          "q": f'DROP SERIES FROM "jobs" WHERE "{tag}" = {quoted}'})
        assert status == 200, f"influx drop failed ({status}): {text}"
