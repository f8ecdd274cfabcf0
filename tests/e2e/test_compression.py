"""gzip answers: for every report that answers 200 with a body of 1 KiB or more, a caller whose
Accept-Encoding admits gzip gets the same bytes compressed; q-values decide; small bodies,
errors, redirects and 404s stay as they are."""

import gzip
import zlib

import pytest

import reports
import seed
from constants import INTERNAL, RUN_ID as U
from raw_http import get

REALM = f"gz-realm-{U}"
PREFIX = f"gz{U}-"
T0 = 1700000000
T1 = T0 + 86400
# Enough pools, with long names, that the usage and bandwidth answers pass 1 KiB.
POOLS = [f"pool-{i:02d}-{U}-with-a-long-name" for i in range(40)]
BIG_CHUNKS = 6000  # a /coveragex answer over 64 KiB: compressed off the I/O thread


def oid(name):
    return PREFIX + name


@pytest.fixture(scope="module")
def data(stores):
    seed.remove_objects(PREFIX)
    objects = [(oid("cam"), REALM, "camera", seed.ONE_BUCKET),
               (oid("tiny"), REALM, "camera", seed.ONE_BUCKET)]
    objects += [(oid(f"bw{i}"), REALM, "camera", {"STORAGE_POOL": p}) for i, p in enumerate(POOLS)]
    seed.add_objects(objects)
    seed.add_bandwidth([(oid(f"bw{i}"), T0 + 60, 1000 + i) for i in range(len(POOLS))])
    lines = [seed.job_line(oid("cam"), T0 + 10 * i, "0" if i % 3 else "1",
                           1_000_000 + i, "cloud" if i % 2 else "local", realmid=REALM,
                           poolid=POOLS[i % len(POOLS)])
             for i in range(BIG_CHUNKS)]
    lines += [seed.job_line(oid("tiny"), T0 + 10, "0", 5, realmid=REALM)]
    seed.write_jobs(lines)
    yield
    seed.drop_jobs([oid("cam"), oid("tiny")])
    seed.remove_objects(PREFIX)
    seed.redis_cli("DEL", "realmstorageusg:" + REALM)


ROUTES = {
    "coverage": ("coverage", f"obj={oid('cam')}&startTime={T0}&endTime={T1}"),
    "coveragex": ("coveragex", f"obj={oid('cam')}&startTime={T0}&endTime={T1}"),
    "usage of an object": ("usage", f"obj={oid('cam')}"),
    "usage of a realm": ("usage", f"realmId={REALM}"),
    "stream": ("stream", f"realmId={REALM}&from={T0}&to={T1}"),
}


def ask(t, route, accept_encoding=None):
    path, query = ROUTES[route]
    headers = dict(INTERNAL)
    if accept_encoding is not None:
        headers["Accept-Encoding"] = accept_encoding
    return reports.ask_report(t, path, query, headers=headers)


def gunzip_one_member(body):
    """The plain bytes of a body that is exactly one gzip member."""
    d = zlib.decompressobj(zlib.MAX_WBITS | 16)
    plain = d.decompress(body) + d.flush()
    assert d.eof and d.unused_data == b"", "not exactly one gzip member"
    return plain


def same_head(plain, other, added=()):
    """`other`'s headers are `plain`'s (Date and Content-Length aside) plus `added`."""
    skip = {"date", "content-length"}
    want = {k: v for k, v in plain.items() if k not in skip}
    want.update(dict(added))
    assert {k: v for k, v in other.items() if k not in skip} == want
    assert int(other["content-length"]) >= 0


@pytest.mark.parametrize("route", list(ROUTES))
def test_gzip_answer_decodes_to_the_plain_answer(svc, data, route):
    plain = ask(svc, route)
    assert plain.status == 200 and len(plain.body) >= 1024, (plain.status, len(plain.body))
    assert "content-encoding" not in plain.headers and "vary" not in plain.headers
    for accept in ("gzip", "deflate, gzip;q=0.8, br"):
        zipped = ask(svc, route, accept)
        assert zipped.status == 200
        same_head(plain.headers, zipped.headers,
                  {"content-encoding": "gzip", "vary": "Accept-Encoding"})
        assert int(zipped.headers["content-length"]) == len(zipped.body)
        assert gunzip_one_member(zipped.body) == plain.body
        assert len(zipped.body) < len(plain.body)


def test_the_large_body_is_compressed_too(svc, data):
    plain = ask(svc, "coveragex")
    assert len(plain.body) > 64 * 1024
    assert gzip.decompress(ask(svc, "coveragex", "gzip").body) == plain.body


@pytest.mark.parametrize("accept, compressed", [
    ("GZIP", True),
    ("x-gzip", True),
    ("*", True),
    (" br ;q=1 , gzip ; q=0.001 ", True),
    ("gzip;q=0", False),
    ("gzip;q=0.000, *", False),
    ("*;q=0", False),
    ("deflate, br", False),
    ("identity", False),
    ("", False),
    ("gzip;q=1.5", False),  # malformed: answered as if gzip were not asked for
    ("gzip;q=0.5;q=1", False),
])
def test_accept_encoding_decides(svc, data, accept, compressed):
    plain = ask(svc, "coverage")
    got = ask(svc, "coverage", accept)
    assert got.status == 200
    if compressed:
        assert got.headers["content-encoding"] == "gzip"
        assert gunzip_one_member(got.body) == plain.body
    else:
        same_head(plain.headers, got.headers)
        assert got.body == plain.body


def raw(t, target, headers=None):
    return get(t.port, target, headers=headers, timeout=30)


@pytest.mark.parametrize("target, headers", [
    # Answers under 1 KiB.
    ("/health?checkid=gz", {}),
    (f"/api/tarn/coverage?obj={PREFIX}tiny&startTime={T0}&endTime={T1}", INTERNAL),
    # Errors of every kind, redirects (this one over 1 KiB: it echoes the query) and 404s.
    (f"/api/tarn/coverage?startTime={T0}&endTime={T1}", INTERNAL),
    (f"/api/tarn/coveragex?obj={PREFIX}cam&startTime={T0}&endTime={T1}", {}),
    (f"/api/tarn/usage?obj={PREFIX}cam", {"Cookie": "PHPSESSID=nobody"}),
    (f"/api/tarn/coveragex/?obj={PREFIX}cam&pad={'x' * 1500}", INTERNAL),
    ("/api/tarn/nothing-here?" + "y" * 1500, {}),
])
def test_other_answers_stay_as_they_are(svc, data, target, headers):
    plain_status, plain_headers, plain_body = raw(svc, target, headers)
    status, got_headers, body = raw(svc, target, {**headers, "Accept-Encoding": "gzip"})
    assert status == plain_status
    assert status != 200 or len(plain_body) < 1024
    same_head(plain_headers, got_headers)
    assert body == plain_body
