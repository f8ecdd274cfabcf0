"""InfluxDB answers in shapes a real InfluxDB does not write, through a loopback stand-in: the
members of an answer in any order, members given twice (the later one counts), long and escaped
member names, in JSON and in MessagePack alike. Each report answers exactly what the same answer
in InfluxDB's own order gives."""

import json

import pytest

import fakes
import processes
import reports
from constants import INTERNAL, LOGIN, RUN_ID as U, STANDARD_STREAMS

OBJ = f"fake-cam-{U}"

NAME = '"name":"jobs"'
TAGS = '"tags":{"poolid":"p1"}'
JOB_COLUMNS = '"columns":["time","location","objid","size","stream","codec"]'
JOB_VALUES = ('"values":[["1970-01-01T00:00:10Z","cloud","OBJ",100,"0",1],'
              '["1970-01-01T00:00:20.5Z","local","OBJ",-200,"1",1],'
              '["1970-01-01T00:00:30Z","cloud","OBJ",300,"10",null]]').replace("OBJ", OBJ)
SUM_COLUMNS = '"columns":["time","total"]'
SUM_VALUES = '"values":[["1970-01-01T00:00:00Z",6291456]]'


def answer(*members, before=""):
    """A one-series answer: the series object's members in the order given; `before` opens the
    statement result."""
    return ('{"results":[{' + before + '"statement_id":0,"series":[{' + ",".join(members) +
            "}]}]}")


FIRST_SERIES = '"series":[{"columns":["size"],"values":[[7]]}],'


def shapes(columns, values):
    """The same series in every shape that must read as InfluxDB's own order does."""
    long_names = ",".join(f'"\\u0041{"A" * 3000}{i}":0' for i in range(40))
    plain = answer(NAME, TAGS, columns, values)
    return {
        "influxdb order": plain,
        "values first": answer(values, NAME, TAGS, columns),
        "tags after values": answer(NAME, columns, values, TAGS),
        "values twice": answer(NAME, TAGS, columns, values.replace("00", "01"), values),
        "values twice, the first not rows": answer('"values":"x"', NAME, TAGS, columns, values),
        "columns twice": answer(NAME, TAGS, '"columns":["size"]', values, columns),
        "tags twice": answer(NAME, '"tags":{"poolid":"p0"}', TAGS, columns, values),
        "long escaped names before the columns": answer(values, long_names, NAME, TAGS, columns),
        "escaped names": answer(values.replace('"values"', '"v\\u0061lues"'), NAME,
                                TAGS.replace('"tags"', '"\\u0074ags"'),
                                columns.replace('"columns"', '"c\\u006flumns"')),
        "names in other letter case": answer(values.replace('"values"', '"VALUES"'), NAME, TAGS,
                                             columns.replace('"columns"', '"Columns"')),
        "series twice": answer(NAME, TAGS, columns, values, before=FIRST_SERIES),
        "results twice": '{"results":[{' + FIRST_SERIES + '"statement_id":0}],' + plain[1:],
    }


JOB_SHAPES = shapes(JOB_COLUMNS, JOB_VALUES)
SUM_SHAPES = shapes(SUM_COLUMNS, SUM_VALUES)

# The rows of JOB_VALUES as the extended report lists them.
COVERAGEX = ('{"error":"","code":200,"objid":"' + OBJ + '","coverage":{'
             '"0":{"cloud":[{"ts":10,"size":100}],"local":[]},'
             '"1":{"cloud":[],"local":[{"ts":20,"size":-200}]},'
             '"10":{"cloud":[{"ts":30,"size":300}],"local":[]},'
             '"2":{"cloud":[],"local":[]}}}')
USAGE = '{"code":200,"error":"","poolUsage":{"p1":6},"totalUsage":6}'

# The answer that ran past the JSON reader's string buffer: rows before columns, and member names
# making up most of the answer.
OVERRUN = '{"results":[{"series":[{"values":[],"' + "A" * 310 + '":0,"columns":[]}]}]}'


FORMS = {"json": lambda text: text, "msgpack": fakes.to_msgpack}


class Fake:
    """The stand-in's current answers: one for the usage sum, one for the job query."""

    def __init__(self):
        self.sum = self.jobs = None

    def __call__(self, q):
        return self.sum if q.startswith("SELECT sum(") else self.jobs


@pytest.fixture(scope="module")
def fake():
    answers = Fake()
    with fakes.FakeInflux([(204, "")], query=answers) as server:
        answers.port = server.port
        answers.requests = server.requests
        yield answers


@pytest.fixture(scope="module")
def svc(fake, stores, tmp_path_factory, tarn_bin):
    with processes.serving_against(tmp_path_factory.mktemp("fake-influx"), fake.port,
                                   {"MARIGOLD_LOGIN_HEADER": LOGIN}) as t:
        yield t


def coveragex(t):
    return reports.ask_report(t, "coveragex", f"obj={OBJ}&startTime=0&endTime=100",
                              headers=INTERNAL)


def usage(t):
    return reports.ask_report(t, "usage", f"obj={OBJ}", headers=INTERNAL)


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("shape", list(JOB_SHAPES))
def test_job_rows_in_any_member_order(svc, fake, shape, form):
    fake.jobs = FORMS[form](JOB_SHAPES[shape])
    a = coveragex(svc)
    assert (a.status, a.body.decode()) == (200, COVERAGEX), a


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("shape", list(SUM_SHAPES))
def test_usage_sums_count_once_in_any_member_order(svc, fake, shape, form):
    fake.sum = FORMS[form](SUM_SHAPES[shape])
    a = usage(svc)
    assert (a.status, a.body.decode()) == (200, USAGE), a


def test_queries_ask_for_msgpack(svc, fake):
    fake.sum = fake.jobs = FORMS["json"](JOB_SHAPES["influxdb order"])
    asked = len(fake.requests)
    coveragex(svc)
    posts = [r for r in fake.requests[asked:] if r["method"] == "POST"]
    assert posts and all(r["headers"].get("accept") == fakes.MSGPACK for r in posts), posts


@pytest.mark.parametrize("form", list(FORMS))
def test_the_answer_that_overran_the_reader(svc, fake, form):
    assert len(OVERRUN) == 368
    fake.sum = fake.jobs = FORMS[form](OVERRUN)
    a = usage(svc)
    assert (a.status, a.body.decode()) == (
        200, '{"code":200,"error":"","poolUsage":{},"totalUsage":0}'), a
    a = coveragex(svc)
    empty = {s: {"cloud": [], "local": []} for s in STANDARD_STREAMS}
    assert a.status == 200, a
    assert json.loads(a.body) == {"error": "", "code": 200, "objid": OBJ, "coverage": empty}


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("body, message", [
    # The error texts: a later one replaces an earlier one in the same object.
    ('{"error":"","results":[],"error":"late"}', "query failed: late"),
    ('{"results":[{"error":"first","error":"second"},{"error":"third"}]}',
     "query failed: second"),
    # The later rows are the ones read: a failure in them fails the report.
    (answer(JOB_VALUES, JOB_COLUMNS, '"values":"x"'),
     "execute influxdb query: unable to decode FORM: received status code 200 err: "
     "series.values: expected an array, got string"),
    (answer(NAME, JOB_COLUMNS, '"values":{"x":[]}'),
     "execute influxdb query: unable to decode FORM: received status code 200 err: "
     "series.values: expected an array, got object"),
])
def test_failures_in_any_member_order(svc, fake, body, message, form):
    fake.jobs = FORMS[form](body)
    message = message.replace("FORM", form)
    a = coveragex(svc)
    assert a.status == 500, a
    assert json.loads(a.body)["debug"]["message"] == message
    assert a.errors == [f"Error #01: {message}"]


PARTIAL = answer(NAME, JOB_COLUMNS, JOB_VALUES).replace("]]}]}]}", ']],"partial":true}]}]}')


@pytest.mark.parametrize("chunks, message", [
    # An error in a later chunk fails the whole answer, the rows before it included.
    ([PARTIAL, '{"results":[{"statement_id":0,"error":"max-row-limit reached"}]}'],
     "query failed: max-row-limit reached"),
    ([PARTIAL, '{"error":"timeout"}'], "query failed: timeout"),
    # A chunk cut short after complete ones.
    ([PARTIAL, PARTIAL, "CUT"], "execute influxdb query: unable to decode msgpack: received "
     "status code 200 err: truncated"),
])
def test_msgpack_chunks(svc, fake, chunks, message):
    pieces = [fakes.to_msgpack(c) for c in chunks if c != "CUT"]
    if chunks[-1] == "CUT":
        pieces.append(fakes.Msgpack(pieces[0][:len(pieces[0]) // 2]))
    fake.jobs = pieces
    a = coveragex(svc)
    assert a.status == 500, a
    got = json.loads(a.body)["debug"]["message"]
    assert got.startswith(message), got
