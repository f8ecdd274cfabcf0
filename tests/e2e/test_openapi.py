"""docs/openapi.yaml against the service: the document is well formed and every reference in it
resolves, and what the running service answers on every route, for success and for each
documented error status, holds to the schema the document gives for that route, method and
status. The document's word on the usage cache (key, expiry, which requests read it) is checked
against Redis.

The InfluxDB outage stops this session's InfluxDB; it sits at the end of this module."""

import json
import re
import uuid

import jsonschema
import pytest
import yaml

import environment
import logs
import raw_http
import seed
import waiting
from constants import DB_MESSAGE, INTERNAL, LOGIN, RUN_ID as U

DOC_PATH = environment.REPO / "docs" / "openapi.yaml"
ROUTES = {"/health", "/api/tarn/coverage", "/api/tarn/coveragex", "/api/tarn/usage",
          "/api/tarn/stream", "/api/tarn/spans", "/api/tarn/summary"}
REPORTS = ROUTES - {"/health"}
UNMATCHED = "x-unmatched-requests"
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")

# ---------------------------------------------------------------- the document


def load_doc():
    with open(DOC_PATH, encoding="utf-8") as f:
        return yaml.safe_load(f)


@pytest.fixture(scope="module")
def doc():
    return load_doc()


def resolve(doc, node):
    """Follows a chain of local references ("#/a/b") to the node it ends in."""
    seen = set()
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        assert isinstance(ref, str) and ref.startswith("#/"), f"not a local reference: {ref!r}"
        assert ref not in seen, f"reference cycle through {ref}"
        seen.add(ref)
        node = doc
        for part in ref[2:].split("/"):
            part = part.replace("~1", "/").replace("~0", "~")
            assert isinstance(node, dict) and part in node, f"{ref} does not resolve"
            node = node[part]
    return node


def walk(node, where="#"):
    """(location, node) of every object and list in the document, depth first."""
    yield where, node
    items = node.items() if isinstance(node, dict) else enumerate(node)
    for k, v in items:
        if isinstance(v, (dict, list)):
            yield from walk(v, f"{where}/{k}")


def schema_errors(doc, schema, instance):
    """The messages of every way instance fails schema; references resolve in the document."""
    resolver = jsonschema.RefResolver.from_schema(doc)
    validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
    return [f"at /{'/'.join(map(str, e.absolute_path))}: {e.message}"
            for e in validator.iter_errors(instance)]


def operations(doc):
    """(path, method, operation) of every operation."""
    for path, item in doc["paths"].items():
        for method in METHODS:
            if method in item:
                yield path, method, item[method]


def documented_answers(doc):
    """{(path, method, status): response}; the answers of no operation are under ("*", "*")."""
    out = {}
    for path, method, op in operations(doc):
        for status, response in op["responses"].items():
            out[(path, method, status)] = resolve(doc, response)
    for status, response in doc[UNMATCHED]["responses"].items():
        out[("*", "*", status)] = resolve(doc, response)
    return out


def answer_key(doc, method, target, status):
    """The documented answer a request falls under: its operation's, or else the unmatched."""
    path = target.split("?", 1)[0]
    if method.lower() in doc["paths"].get(path, {}):
        return path, method.lower(), str(status)
    return "*", "*", str(status)


# A subset of the OpenAPI 3.1 document schema: the objects this document uses, with the members
# they may have. Schemas are checked on their own against JSON Schema 2020-12.
STR = {"type": "string"}
BOOL = {"type": "boolean"}
SCHEMA = {"type": ["object", "boolean"]}
EXT = {"^x-": True}


def ref_or(obj):
    ref = {"type": "object", "required": ["$ref"], "additionalProperties": False,
           "properties": {"$ref": {"type": "string", "pattern": "^#/"}, "summary": STR,
                          "description": STR}}
    return {"if": {"type": "object", "required": ["$ref"]}, "then": ref, "else": obj}


EXAMPLE = {"type": "object", "required": ["value"], "additionalProperties": False,
           "properties": {"summary": STR, "description": STR, "value": True}}
EXAMPLES = {"type": "object", "minProperties": 1, "additionalProperties": ref_or(EXAMPLE)}
MEDIA = {"type": "object", "required": ["schema"], "additionalProperties": False,
         "not": {"required": ["example", "examples"]},
         "properties": {"schema": SCHEMA, "example": True, "examples": EXAMPLES}}
HEADER = {"type": "object", "required": ["schema"], "additionalProperties": False,
          "properties": {"description": STR, "required": BOOL, "schema": SCHEMA, "example": True}}
RESPONSE = {"type": "object", "required": ["description", "content"],
            "additionalProperties": False,
            "properties": {"description": STR,
                           "headers": {"type": "object", "additionalProperties": ref_or(HEADER)},
                           "content": {"type": "object", "minProperties": 1,
                                       "propertyNames": {"pattern": r"^[a-z]+/[a-z0-9.+-]+$"},
                                       "additionalProperties": MEDIA}}}
RESPONSES = {"type": "object", "minProperties": 1,
             "propertyNames": {"pattern": "^([1-5][0-9][0-9]|default)$"},
             "additionalProperties": ref_or(RESPONSE)}
PARAMETER = {"type": "object", "required": ["name", "in", "schema"], "additionalProperties": False,
             "not": {"required": ["example", "examples"]},
             "properties": {"name": STR, "in": {"enum": ["query", "header", "path", "cookie"]},
                            "description": STR, "required": BOOL, "deprecated": BOOL,
                            "schema": SCHEMA, "example": True, "examples": EXAMPLES},
             "if": {"properties": {"in": {"const": "path"}}},
             "then": {"required": ["required"], "properties": {"required": {"const": True}}}}
SECURITY = {"type": "array", "items": {"type": "object",
                                       "additionalProperties": {"type": "array", "items": STR}}}
OPERATION = {"type": "object", "required": ["operationId", "summary", "responses"],
             "additionalProperties": False, "patternProperties": EXT,
             "properties": {"tags": {"type": "array", "items": STR}, "summary": STR,
                            "description": STR, "operationId": STR,
                            "parameters": {"type": "array", "items": ref_or(PARAMETER)},
                            "responses": RESPONSES, "security": SECURITY, "deprecated": BOOL}}
PATH_ITEM = {"type": "object", "additionalProperties": False, "patternProperties": EXT,
             "properties": {**{m: OPERATION for m in METHODS}, "summary": STR,
                            "description": STR,
                            "parameters": {"type": "array", "items": ref_or(PARAMETER)}}}
SECURITY_SCHEME = {
    "type": "object", "required": ["type"], "additionalProperties": False,
    "properties": {"type": {"enum": ["apiKey", "http", "mutualTLS", "oauth2", "openIdConnect"]},
                   "description": STR, "name": STR, "in": {"enum": ["query", "header", "cookie"]},
                   "scheme": STR, "bearerFormat": STR},
    "if": {"properties": {"type": {"const": "apiKey"}}}, "then": {"required": ["name", "in"]}}
OPENAPI_SUBSET = {
    "type": "object", "required": ["openapi", "info", "paths"], "additionalProperties": False,
    "patternProperties": EXT,
    "properties": {
        "openapi": {"type": "string", "pattern": r"^3\.1\.[0-9]+$"},
        "info": {"type": "object", "required": ["title", "version"], "additionalProperties": False,
                 "properties": {"title": STR, "version": STR, "summary": STR, "description": STR}},
        "servers": {"type": "array", "items": {"type": "object", "required": ["url"]}},
        "tags": {"type": "array", "items": {"type": "object", "required": ["name"]}},
        "paths": {"type": "object", "propertyNames": {"pattern": "^/"},
                  "additionalProperties": PATH_ITEM},
        "security": SECURITY,
        "components": {
            "type": "object", "additionalProperties": False,
            "properties": {
                "schemas": {"type": "object", "additionalProperties": SCHEMA},
                "responses": {"type": "object", "additionalProperties": ref_or(RESPONSE)},
                "parameters": {"type": "object", "additionalProperties": ref_or(PARAMETER)},
                "securitySchemes": {"type": "object",
                                    "additionalProperties": ref_or(SECURITY_SCHEME)}}}}}


def test_document_is_well_formed(doc):
    for where, node in walk(doc):
        if isinstance(node, dict):
            bad = [k for k in node if not isinstance(k, str)]
            assert not bad, f"{where}: keys that are no text (quote them in YAML): {bad}"
    errors = [f"{'/'.join(map(str, e.absolute_path))}: {e.message}" for e in
              jsonschema.Draft202012Validator(OPENAPI_SUBSET).iter_errors(doc)]
    assert not errors, "\n".join(errors)
    unmatched = doc[UNMATCHED]
    assert set(unmatched) == {"description", "responses"}, unmatched
    errors = [e.message for e in jsonschema.Draft202012Validator(RESPONSES).iter_errors(
        unmatched["responses"])]
    assert not errors, errors


def test_every_reference_resolves(doc):
    refs = [(where, node["$ref"]) for where, node in walk(doc)
            if isinstance(node, dict) and "$ref" in node]
    assert refs
    for where, ref in refs:
        target = resolve(doc, {"$ref": ref})
        assert isinstance(target, (dict, bool)), f"{where}: {ref} names a {type(target)}"


def schemas_in(doc):
    """(location, schema) of every schema: the components' and those inside the operations."""
    for name, schema in doc["components"]["schemas"].items():
        yield f"#/components/schemas/{name}", schema
    for where, node in walk(doc):
        if where.startswith("#/components/schemas"):
            continue
        if isinstance(node, dict) and "schema" in node and isinstance(node["schema"], dict):
            yield f"{where}/schema", node["schema"]


def test_schemas_are_json_schema_2020_12(doc):
    for where, schema in schemas_in(doc):
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            pytest.fail(f"{where}: {e.message}")


def test_operations_are_the_routes(doc):
    assert set(doc["paths"]) == ROUTES
    schemes = doc["components"]["securitySchemes"]
    assert {(s["type"], s["in"], s["name"]) for s in schemes.values()} == {
        ("apiKey", "cookie", "PHPSESSID"), ("apiKey", "header", "X-session")}
    ids = [op["operationId"] for _, _, op in operations(doc)]
    assert len(ids) == len(set(ids)), ids
    for path, method, op in operations(doc):
        assert method == "get", (path, method)
        security = op.get("security", doc.get("security"))
        assert security is not None, f"{path}: no security requirement"
        for requirement in security:
            assert set(requirement) <= set(schemes), (path, requirement)
        if path in REPORTS:
            # Either scheme alone admits the caller.
            assert sorted(map(sorted, security)) == sorted([s] for s in schemes), path
            expected = {"400", "401", "403", "500"}
        else:
            assert security == [], path
            expected = {"500"}
        assert set(op["responses"]) == {"200"} | expected, path
        for p in op.get("parameters", []):
            p = resolve(doc, p)
            assert (p["in"], p["name"]) not in {("header", "X-session"), ("cookie", "PHPSESSID")}, \
                f"{path}: {p['name']} belongs to the security schemes"


def test_examples_match_their_schemas(doc):
    checked = 0
    for where, node in walk(doc):
        if not isinstance(node, dict) or "schema" not in node:
            continue
        examples = [node["example"]] if "example" in node else [
            resolve(doc, e)["value"] for e in node.get("examples", {}).values()]
        for example in examples:
            errors = schema_errors(doc, node["schema"], example)
            assert not errors, f"{where}: example {example!r}:\n" + "\n".join(errors)
            checked += 1
    for where, schema in schemas_in(doc):
        for example in schema.get("examples", []):
            errors = schema_errors(doc, schema, example)
            assert not errors, f"{where}: example {example!r}:\n" + "\n".join(errors)
            checked += 1
    assert checked


# ---------------------------------------------------------------- data

REALM = f"oa-realm-{U}"
OTHER = f"oa-other-{U}"
BADPOOL = f"oa-badpool-{U}"  # a realm whose bandwidth statistics cannot be read
CACHED = f"oa-cached-{U}"  # a realm whose cached usage holds no pools
PREFIX = f"oa{U}-"
SID = "s" + uuid.uuid4().hex

T0 = 1700000000  # 2023-11-14T22:13:20Z, 23:13:20 in Berlin
T1 = T0 + 3600
MIB = 1 << 20
BERLIN_DAY = T0 + 2800 - 86400  # the first second of 2023-11-14 in Berlin
UTC_HOUR = T0 - 800  # the first second of 2023-11-14T22 in UTC

CAM, MIC, BADTTL, OTHERCAM, NULLPOOL, GHOST = (PREFIX + n for n in (
    "cam", "mic", "badttl", "othercam", "nullpool", "ghost"))


def buckets(ttl):
    return json.dumps([{"bucket": "b0", "poolid": "pool-a", "ttlHrs": ttl, "assigned": 1}])


OBJECTS = [
    (CAM, REALM, "camera", {"STORAGE_BUCKETS": buckets("72"), "STORAGE_POOL": "pool-a"}),
    (MIC, REALM, "audio", {"STORAGE_POOL": "pool-b"}),
    (BADTTL, REALM, "camera", {"STORAGE_BUCKETS": buckets("abc")}),
    (OTHERCAM, OTHER, "camera", {"STORAGE_POOL": "pool-a"}),
    (NULLPOOL, BADPOOL, "camera", {"STORAGE_POOL": None}),
]
# The camera's chunks: (start, stream, size, location, pool), each 10 s long. In MiB, pool-a
# holds 2.5 (shown as 2), pool-b 3 less a byte (2), and everything 7.5 less a byte (7). The two
# chunks of stream 1 make one span, a partial chunk and the complete one that follows it.
JOBS = [
    (T0 + 10, "0", MIB + MIB // 2, "cloud", "pool-a"),
    (T0 + 20, "0", MIB, "local", "pool-a"),
    (T0 + 30, "1", -1, "cloud", "pool-b"),
    (T0 + 40, "1", 3 * MIB, "cloud", "pool-b"),
    (T0 + 50, "2", 2 * MIB, "cloud", None),
]
BANDWIDTH = [(CAM, T0 + 100, 1000), (MIC, T0 + 200, 24), (NULLPOOL, T0 + 100, 5)]
USAGE_REALMS = [REALM, OTHER, BADPOOL, CACHED]


def usage_key(realm):
    return "realmstorageusg:" + realm


def redis_get(key):
    return seed.redis_cli("GET", key, raw=True).rstrip("\n")


@pytest.fixture(scope="module")
def data(stores):
    seed.remove_objects(PREFIX)
    seed.add_objects(OBJECTS)
    seed.add_bandwidth(BANDWIDTH)
    seed.write_jobs([seed.job_line(CAM, ts, stream, size, loc, realmid=REALM, poolid=pool)
                     for ts, stream, size, loc, pool in JOBS])
    seed.put_session(SID, seed.logged_in(REALM))
    for realm in USAGE_REALMS:
        seed.redis_cli("DEL", usage_key(realm))
    seed.redis_cli("SET", usage_key(CACHED), '{"totalUsage":7}')
    yield
    for realm in USAGE_REALMS:
        seed.redis_cli("DEL", usage_key(realm))
    seed.drop_session(SID)
    seed.drop_jobs([CAM])
    seed.remove_objects(PREFIX)


AUTH = {
    None: {},
    "cookie": {"Cookie": f"PHPSESSID={SID}"},
    "unknown-cookie": {"Cookie": f"PHPSESSID=no-such-session-{U}"},
    "internal": INTERNAL,
    "internal-realm": {"X-session": LOGIN, "X-realmid": OTHER, "X-roleid": "role-9"},
    "wrong-login": {"X-session": LOGIN + "x"},
}


def request(t, method, target, auth):
    return raw_http.get(t.port, target, headers=AUTH[auth], method=method, timeout=60)


def member(body, dotted):
    for part in dotted.split("."):
        body = body[part]
    return body


def check_answer(doc, method, target, status, headers, body):
    """Checks an answer against the document: its status is documented for the route and
    method, its media type is one the document lists, the body holds to that media type's
    schema and every required header is there. Returns the decoded body."""
    key = answer_key(doc, method, target, status)
    answers = documented_answers(doc)
    assert key in answers, f"{method} {target} answered {status}, which is not documented"
    response = answers[key]
    media = headers.get("content-type", "").split(";")[0].strip()
    assert media in response["content"], (key, headers.get("content-type"))
    if media == "application/json":
        assert headers["content-type"] == "application/json; charset=utf-8"
        instance = json.loads(body)
    else:
        instance = body.decode("utf-8")
    errors = schema_errors(doc, response["content"][media]["schema"], instance)
    assert not errors, f"{method} {target} -> {status} {body!r}:\n" + "\n".join(errors)
    for name, header in response.get("headers", {}).items():
        if resolve(doc, header).get("required"):
            assert name.lower() in headers, f"{key}: no {name} header"
    return instance


def case(name, method, target, auth, status, expect=None):
    """expect: {dotted member path: value} that the body must hold besides its schema."""
    return pytest.param(method, target, auth, status, expect or {}, id=name)


def report(path, query):
    return f"/api/tarn/{path}?{query}"


RANGE = f"startTime={T0}&endTime={T1}"
RFC3339 = "2023-11-14T22:13:20Z"


def params(*names):
    return "Missing/invalid request params: " + ",".join(names)


def span(start, end, chunks, partial, size):
    return {"start": start, "end": end, "chunks": chunks, "partial": partial, "bytes": size}


def bucket(start, chunks, partial, seconds, size):
    return {"start": start, "chunks": chunks, "partial": partial, "seconds": seconds,
            "bytes": size}


CASES = [
    case("health", "GET", "/health?checkid=probe-1", None, 200, {"checkid": "probe-1"}),
    case("health-without-checkid", "GET", "/health", None, 200, {"checkid": ""}),

    case("coverage", "GET", report("coverage", f"obj={CAM}&{RANGE}"), "cookie", 200,
         {"ttl_hours": {CAM: 72}, f"partial_coverage.{CAM}.1": [T0 + 30]}),
    case("coverage-streams", "GET", report("coverage", f"obj={CAM}&{RANGE}&streams=[0,2]&"
                                                       "location=cloud"), "internal", 200,
         {"coverage": {CAM: {"0": [T0 + 10], "2": [T0 + 50]}}}),
    case("coverage-without-obj", "GET", report("coverage", RANGE), "cookie", 400,
         {"debug": None, "error": params("objid")}),
    case("coverage-rfc3339", "GET", report("coverage", f"obj={CAM}&startTime={RFC3339}&"
                                                       f"endTime={T1}"), "cookie", 400,
         {"error": params("startTime")}),
    case("coverage-location-case", "GET", report("coverage", f"obj={CAM}&{RANGE}&location=Cloud"),
         "cookie", 400, {"debug": None, "error": params("location")}),
    case("coverage-no-session", "GET", report("coverage", f"obj={CAM}&{RANGE}"), None, 401),
    case("coverage-unknown-cookie", "GET", report("coverage", f"obj={CAM}&{RANGE}"),
         "unknown-cookie", 401),
    case("coverage-other-realm", "GET", report("coverage", f"obj={OTHERCAM}&{RANGE}"), "cookie",
         403),
    case("coverage-bad-retention", "GET", report("coverage", f"obj={BADTTL}&{RANGE}"), "internal",
         500),

    case("coveragex", "GET", report("coveragex", f"obj={CAM}&{RANGE}"), "cookie", 200,
         {"coverage.1.cloud": [{"ts": T0 + 30, "size": -1}, {"ts": T0 + 40, "size": 3 * MIB}]}),
    case("coveragex-stream-location", "GET", report("coveragex", f"obj={CAM}&{RANGE}&"
                                                                 "streamNumber=0&location=local"),
         "internal-realm", 200, {"coverage": {"0": {"local": [{"ts": T0 + 20, "size": MIB}]}}}),
    case("coveragex-bad-end", "GET", report("coveragex", f"obj={CAM}&startTime={T0}&endTime=x"),
         "cookie", 400, {"error": params("endTime")}),
    case("coveragex-no-session", "GET", report("coveragex", f"obj={CAM}&{RANGE}"), None, 401),
    case("coveragex-wrong-login", "GET", report("coveragex", f"obj={CAM}&{RANGE}"), "wrong-login",
         401),
    case("coveragex-unknown-object", "GET", report("coveragex", f"obj={GHOST}&{RANGE}"), "cookie",
         403),

    case("usage-realm", "GET", report("usage", f"realmId={REALM}"), "cookie", 200,
         {"poolUsage": {"pool-a": 2, "pool-b": 2}, "totalUsage": 7}),
    case("usage-object", "GET", report("usage", f"obj={CAM}"), "internal", 200,
         {"poolUsage": {"pool-a": 2, "pool-b": 2}, "totalUsage": 7}),
    case("usage-stream", "GET", report("usage", f"realmId={REALM}&streamNumber=0"),
         "internal-realm", 200, {"poolUsage": {"pool-a": 2}, "totalUsage": 2}),
    case("usage-stream-without-pool", "GET", report("usage", f"obj={CAM}&streamNumber=2"),
         "cookie", 200, {"poolUsage": {}, "totalUsage": 2}),
    case("usage-range", "GET", report("usage", f"realmId={REALM}&startTime={T0 + 35}&"
                                               f"endTime={T1}"), "cookie", 200,
         {"poolUsage": {"pool-b": 3}, "totalUsage": 5}),
    case("usage-empty-realm", "GET", report("usage", f"realmId={OTHER}"), "internal", 200,
         {"poolUsage": {}, "totalUsage": 0}),
    case("usage-cached-without-pools", "GET", report("usage", f"realmId={CACHED}"), "internal",
         200, {"poolUsage": None, "totalUsage": 7}),
    case("usage-both-ids", "GET", report("usage", f"obj={CAM}&realmId={REALM}&startTime=x"),
         "cookie", 400, {"debug": None, "error": params("obj", "realmId")}),
    case("usage-rfc3339", "GET", report("usage", f"realmId={REALM}&startTime={RFC3339}"),
         "cookie", 400, {"error": params("startTime")}),
    case("usage-bad-stream", "GET", report("usage", f"realmId={REALM}&streamNumber=abc"),
         "cookie", 400, {"error": params("streamNumber")}),
    case("usage-no-session", "GET", report("usage", f"realmId={REALM}"), None, 401),
    case("usage-other-realm", "GET", report("usage", f"realmId={OTHER}"), "cookie", 403),
    case("usage-other-object", "GET", report("usage", f"obj={OTHERCAM}"), "cookie", 403),
    case("usage-no-ids", "GET", report("usage", "streamNumber=0"), "internal", 500,
         {"debug.message": "both objid and realmid cannot be empty", "error": DB_MESSAGE}),

    case("stream", "GET", report("stream", f"realmId={REALM}&from={T0}&to={T1}"), "cookie", 200,
         {"poolStream": {"pool-a": 1000, "pool-b": 24}, "totalStream": 1024}),
    case("stream-empty-realm", "GET", report("stream", f"realmId={OTHER}&to={T0}"), "internal",
         200, {"poolStream": {}, "totalStream": 0}),
    case("stream-without-realm", "GET", report("stream", f"from={T0}"), "cookie", 400,
         {"debug": None, "error": params("realmId")}),
    case("stream-bad-from", "GET", report("stream", f"realmId={REALM}&from=abc"), "cookie", 400,
         {"error": params("startTime")}),
    case("stream-reversed", "GET", report("stream", f"realmId={REALM}&from={T1}&to={T0}"),
         "cookie", 400, {"debug": None, "error": params("startTime", "endTime")}),
    case("stream-no-session", "GET", report("stream", f"realmId={REALM}"), None, 401),
    case("stream-other-realm", "GET", report("stream", f"realmId={OTHER}"), "cookie", 403),
    case("stream-unreadable-row", "GET", report("stream", f"realmId={BADPOOL}"), "internal", 500),

    case("spans", "GET", report("spans", f"obj={CAM}&{RANGE}"), "cookie", 200,
         {"objid": CAM, "spans": {
             "0": {"cloud": [span(T0 + 10, T0 + 20, 1, 0, MIB + MIB // 2)],
                   "local": [span(T0 + 20, T0 + 30, 1, 0, MIB)]},
             "1": {"cloud": [span(T0 + 30, T0 + 50, 2, 1, 3 * MIB)], "local": []},
             "2": {"cloud": [span(T0 + 50, T0 + 60, 1, 0, 2 * MIB)], "local": []},
             "10": {"cloud": [], "local": []}}}),
    case("spans-stream-location-gap", "GET", report("spans", f"obj={CAM}&{RANGE}&streamNumber=1&"
                                                             "location=cloud&gap=86400"),
         "internal-realm", 200,
         {"spans": {"1": {"cloud": [span(T0 + 30, T0 + 50, 2, 1, 3 * MIB)]}}}),
    case("spans-other-stream", "GET", report("spans", f"obj={CAM}&{RANGE}&streamNumber=7"),
         "internal", 200, {"spans": {}}),
    case("spans-without-obj", "GET", report("spans", f"{RANGE}&gap=x"), "cookie", 400,
         {"debug": None, "error": params("objid")}),
    case("spans-bad-start", "GET", report("spans", f"obj={CAM}&startTime={RFC3339}&endTime={T1}"),
         "cookie", 400, {"error": params("startTime")}),
    case("spans-location-case", "GET", report("spans", f"obj={CAM}&{RANGE}&location=Local"),
         "cookie", 400, {"debug": None, "error": params("location")}),
    case("spans-bad-gap", "GET", report("spans", f"obj={CAM}&{RANGE}&gap=86401"), "cookie", 400,
         {"debug": None, "error": params("gap")}),
    case("spans-no-session", "GET", report("spans", f"obj={CAM}&{RANGE}"), None, 401),
    case("spans-other-realm", "GET", report("spans", f"obj={OTHERCAM}&{RANGE}"), "cookie", 403),
    case("spans-unknown-object", "GET", report("spans", f"obj={GHOST}&{RANGE}"), "cookie", 403),

    case("summary-realm", "GET", report("summary", f"realmId={REALM}&{RANGE}&tz=Europe/Berlin"),
         "cookie", 200,
         {"interval": "1d", "tz": "Europe/Berlin",
          "summary": {CAM: {
              "0": {"cloud": [bucket(BERLIN_DAY, 1, 0, 10, MIB + MIB // 2)],
                    "local": [bucket(BERLIN_DAY, 1, 0, 10, MIB)]},
              "1": {"cloud": [bucket(BERLIN_DAY, 2, 1, 20, 3 * MIB)]},
              "2": {"cloud": [bucket(BERLIN_DAY, 1, 0, 10, 2 * MIB)]}}}}),
    case("summary-object-hours", "GET", report("summary", f"obj={CAM}&{RANGE}&interval=1h&"
                                                          "streamNumber=1"), "internal", 200,
         {"interval": "1h", "tz": "UTC",
          "summary": {CAM: {"1": {"cloud": [bucket(UTC_HOUR, 2, 1, 20, 3 * MIB)]}}}}),
    case("summary-empty-realm", "GET", report("summary", f"realmId={OTHER}&{RANGE}"),
         "internal-realm", 200, {"summary": {}}),
    case("summary-neither-id", "GET", report("summary", f"{RANGE}&interval=2d"), "cookie", 400,
         {"debug": None, "error": params("obj", "realmId")}),
    case("summary-both-ids", "GET", report("summary", f"obj={CAM}&realmId={REALM}&{RANGE}"),
         "cookie", 400, {"debug": None, "error": params("obj", "realmId")}),
    case("summary-bad-end", "GET", report("summary", f"obj={CAM}&startTime={T0}&endTime=x"),
         "cookie", 400, {"error": params("endTime")}),
    case("summary-bad-interval", "GET", report("summary", f"obj={CAM}&{RANGE}&interval=1H"),
         "cookie", 400, {"debug": None, "error": params("interval")}),
    case("summary-unknown-zone", "GET", report("summary", f"obj={CAM}&{RANGE}&tz=Europe/Nowhere"),
         "cookie", 400, {"error": params("tz")}),
    case("summary-not-a-zone-name", "GET", report("summary", f"obj={CAM}&{RANGE}&tz=Europe/.."),
         "cookie", 400, {"error": params("tz")}),
    case("summary-location", "GET", report("summary", f"realmId={REALM}&{RANGE}&location=nas"),
         "cookie", 400, {"debug": None, "error": params("location")}),
    case("summary-no-session", "GET", report("summary", f"realmId={REALM}&{RANGE}"), None, 401),
    case("summary-other-realm", "GET", report("summary", f"realmId={OTHER}&{RANGE}"), "cookie",
         403),
    case("summary-other-object", "GET", report("summary", f"obj={OTHERCAM}&{RANGE}"), "cookie",
         403),

    case("unknown-route", "GET", "/api/tarn/other", "cookie", 404),
    case("root", "GET", "/", None, 404),
    case("post-health", "POST", "/health", None, 404),
    case("post-report", "POST", report("usage", f"realmId={REALM}"), "cookie", 404),
    case("trailing-slash", "GET", "/api/tarn/usage/?realmId=x", None, 301),
]

# Answers that need InfluxDB to be down (see the outage test at the end).
OUTAGE = [
    "/health?checkid=down",
    report("coverage", f"obj={CAM}&{RANGE}"),
    report("coveragex", f"obj={CAM}&{RANGE}"),
    report("usage", f"obj={CAM}"),
    report("usage", f"realmId={REALM}&startTime={T0}"),
    report("spans", f"obj={CAM}&{RANGE}"),
    report("summary", f"obj={CAM}&{RANGE}&interval=1h"),
    report("summary", f"realmId={REALM}&{RANGE}&tz=Europe/Berlin"),
]

# Documented answers no case here produces, with the reason: (path, method, status) -> why.
NOT_EXERCISED = {}


def test_every_documented_answer_is_exercised(doc):
    exercised = {answer_key(doc, *c.values[:2], c.values[3]) for c in CASES}
    exercised |= {answer_key(doc, "GET", target, 500) for target in OUTAGE}
    documented = set(documented_answers(doc))
    assert exercised <= documented, f"cases for undocumented answers: {exercised - documented}"
    assert documented - exercised == set(NOT_EXERCISED), \
        f"documented, neither exercised nor listed: {documented - exercised - set(NOT_EXERCISED)}"


@pytest.mark.parametrize("method, target, auth, status, expect", CASES)
def test_answer_holds_to_the_document(doc, svc, method, target, auth, status, expect):
    got, headers, body = request(svc, method, target, auth)
    assert got == status, (got, body)
    instance = check_answer(doc, method, target, got, headers, body)
    for dotted, value in expect.items():
        assert member(instance, dotted) == value, (dotted, instance)


# The documented debug objects that carry a stack, with the requests their summaries name.
STACK_EXAMPLES = [
    ("BadParams", "unparsable", report("usage", f"realmId={REALM}&startTime={RFC3339}"), "cookie"),
    ("StoreFailure", "noEitherId", "/api/tarn/usage", "internal"),
    ("BadParams", "unknownZone", report("summary", f"realmId={REALM}&{RANGE}&tz=Mars/Base"),
     "cookie"),
]


def without_line_numbers(stack):
    return re.sub(r"(\n\t[^\n]+):\d+(?=\n|$)", r"\1:N", stack)


@pytest.mark.parametrize("response, example, target, auth", STACK_EXAMPLES,
                         ids=[e[1] for e in STACK_EXAMPLES])
def test_stack_examples_are_what_the_service_answers(doc, svc, response, example, target, auth):
    """The document shows the service's own debug objects, frame by frame, files named within
    the source tree; only the line numbers, which move with every edit, are left out."""
    answer = resolve(doc, doc["components"]["responses"][response])
    shown = resolve(doc, answer["content"]["application/json"]["examples"][example])["value"]
    _, _, body = request(svc, "GET", target, auth)
    debug = json.loads(body)["debug"]
    assert debug["message"] == shown["debug"]["message"]
    assert without_line_numbers(debug["stack"]) == without_line_numbers(shown["debug"]["stack"])
    logs.assert_frames_in_source_tree(debug["stack"])


def test_realm_total_is_cached_as_documented(doc, svc):
    cache = doc["paths"]["/api/tarn/usage"]["get"]["x-cache"]
    key = cache["key"].replace("{realmId}", REALM)
    assert key == usage_key(REALM)
    seed.redis_cli("DEL", key)
    target = report("usage", f"realmId={REALM}")
    computed = check_answer(doc, "GET", target, *request(svc, "GET", target, "internal"))
    entry = json.loads(redis_get(key))
    assert not schema_errors(doc, cache["value"], entry), entry
    assert entry == {"totalUsage": computed["totalUsage"], "poolUsage": computed["poolUsage"]}
    ttl = int(seed.redis_cli("TTL", key).split()[-1])
    assert 0 < ttl <= cache["expirySeconds"]
    assert ttl > cache["expirySeconds"] - 600
    # Only a realm total with streamNumber absent or exactly -1 is answered from the entry.
    seed.redis_cli("SET", key, '{"totalUsage":99,"poolUsage":{"pool-z":99}}', "EX", "600")
    try:
        for query, answered in [("", 99), ("&streamNumber=-1", 99), ("&streamNumber=-01", 7),
                                (f"&startTime={T0}", 7), (f"&endTime={T1 + 86400}", 7)]:
            target = report("usage", f"realmId={REALM}{query}")
            got = check_answer(doc, "GET", target, *request(svc, "GET", target, "cookie"))
            assert got["totalUsage"] == answered, (query, got)
        assert json.loads(redis_get(key))["totalUsage"] == 99
    finally:
        seed.redis_cli("DEL", key)


# ---------------------------------------------------------------- InfluxDB outage (keep last)


def test_influx_outage_answers_hold_to_the_document(doc, svc, store_control):
    store_control.stop("influx")
    try:
        for target in OUTAGE:
            got, headers, body = request(svc, "GET", target, "internal")
            assert got == 500, (target, got, body)
            instance = check_answer(doc, "GET", target, got, headers, body)
            assert instance["debug"]["message"], instance
    finally:
        store_control.start("influx")
    waiting.wait_until(lambda: request(svc, "GET", "/health", None)[0] == 200, 60,
                       "health to recover after InfluxDB came back", interval=0.5)
