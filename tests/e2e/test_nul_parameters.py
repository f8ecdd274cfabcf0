"""A NUL byte in a request parameter reaches PostgreSQL whole, on every route that binds one
there: the server refuses it, so a caller's "<own camera>%00x" is neither cut to its own camera
nor sent on to InfluxDB as another object."""

import json

import pytest

import reports
import seed
from constants import INTERNAL, RUN_ID as U

REALM = f"nul-realm-{U}"
CAM = f"nul{U}-cam"
REFUSED = 'invalid byte sequence for encoding "UTF8": 0x00'
RANGE = "startTime=1700000000&endTime=1700003600"


@pytest.fixture(scope="module")
def data(stores):
    with seed.seeded_objects(f"nul{U}-", [(CAM, REALM, "camera", seed.ONE_BUCKET)]):
        yield


# (route, query with {obj} or {realm}, caller, status when the value is refused)
ROUTES = [
    ("coverage", "obj={obj}&" + RANGE, "cookie", 403),  # the realm of the object
    ("coverage", "obj={obj}&" + RANGE, "internal", 500),  # its storage buckets
    ("coveragex", "obj={obj}&" + RANGE, "cookie", 403),
    ("usage", "obj={obj}", "cookie", 403),
    ("stream", "realmId={realm}&from=1700000000&to=1700003600", "internal", 500),
]


@pytest.mark.parametrize("path, query, caller, refused", ROUTES,
                         ids=[f"{r[0]}-{r[2]}" for r in ROUTES])
def test_nul_byte_reaches_postgresql(svc, sid, path, query, caller, refused):
    who = {"session_id": sid} if caller == "cookie" else {"headers": INTERNAL}
    whole = reports.ask_report(svc, path, query.format(obj=CAM, realm=REALM), **who)
    assert whole.status == 200, whole
    cut = reports.ask_report(svc, path, query.format(obj=CAM + "%00x", realm=REALM + "%00x"),
                             **who)
    assert cut.status == refused, cut
    assert len(cut.errors) == 1 and REFUSED in cut.errors[0], cut
    if refused == 500:
        assert REFUSED in json.loads(cut.body)["debug"]["message"]
