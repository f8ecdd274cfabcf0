"""Environment binding, as shown by the start-up dump and by the binding failures.

The dump is written before any store is contacted, so these runs point Redis at a closed port:
the process writes its dump, fails to connect and ends by itself."""

import json
import re
from concurrent.futures import ThreadPoolExecutor

import pytest

import config_dump
import environment
import logs
import processes

MAX = 9223372036854775807
MIN = -9223372036854775808


def _run_case(overrides):
    """One run for a dump or a binding failure: HOST and PORT on loopback and Redis on a closed
    port, so that a successful binding ends right after the dump. Returns (changes the fixed
    settings make, status, stdout, stderr)."""
    with environment.closed_port() as redis_port:
        port = environment.free_port()
        env = environment.base_env({"HOST": "127.0.0.1", "PORT": str(port),
                                    "REDIS_MARIGOLD_REDIS_SERVICE_HOST": "127.0.0.1",
                                    "REDIS_MARIGOLD_REDIS_SERVICE_PORT": str(redis_port)})
        for k, v in overrides.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        base = {"ServiceHost": "127.0.0.1", "ServicePort": port, "Redis.Host": "127.0.0.1",
                "Redis.Port": redis_port}
        return (base, *processes.run_tarn(env))


def _key(overrides):
    return tuple(sorted(overrides.items()))


@pytest.fixture(scope="module")
def runs(tarn_bin):
    """Runs every case of this module's tables side by side on first use (each run mostly
    waits); runs(overrides) gives the result of one case."""
    pool = ThreadPoolExecutor(max_workers=4)
    futures = {}

    def result(overrides):
        if not futures:
            for o in ALL_CASES:
                futures.setdefault(_key(o), pool.submit(_run_case, o))
        if _key(overrides) not in futures:
            futures[_key(overrides)] = pool.submit(_run_case, overrides)
        return futures[_key(overrides)].result(timeout=300)

    yield result
    pool.shutdown(wait=True, cancel_futures=True)


def dump_of(runs, overrides):
    """(changes of the fixed settings, stdout) of a run whose binding succeeds."""
    base, rc, out, err = runs(overrides)
    processes.assert_no_sanitizer_report(err)
    assert rc == 1, f"expected the closed Redis port to end the run\n{out}\n{err}"
    assert err.startswith("Failed to start service: "), err
    return base, out


def test_dump_of_defaults(tarn_bin, tmp_path):
    # Nothing set: the process may find stores at their default addresses and start listening
    # on 0.0.0.0:8081, so it is stopped as soon as the dump is complete.
    t = processes.Tarn(tmp_path, environment.base_env(), port=8081)
    try:
        text = t.wait_for(lambda out: config_dump.extract_dump(out) or (not t.alive() and out),
                          timeout=processes.START_TIMEOUT, what="the dump")
        expected = config_dump.render_dump(config_dump.DEFAULT_CONFIG)
        assert t.stdout().startswith(expected + "\n"), text
    finally:
        t.close()


BINDING_CASES = [
    # integers: sign, prefixes, underscores, range ends
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "0x1F92"}, {"DB.Port": 8082}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "0X1f"}, {"DB.Port": 31}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "010"}, {"DB.Port": 8}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "0o17"}, {"DB.Port": 15}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "0O17"}, {"DB.Port": 15}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "0b101"}, {"DB.Port": 5}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "0B11"}, {"DB.Port": 3}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "+1_000"}, {"DB.Port": 1000}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "1_2_3"}, {"DB.Port": 123}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "-0x10"}, {"DB.Port": -16}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "-5"}, {"DB.Port": -5}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "0"}, {"DB.Port": 0}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "00"}, {"DB.Port": 0}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": str(MAX)}, {"DB.Port": MAX}),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": str(MIN)}, {"DB.Port": MIN}),
    ({"INFLUX_INFLUXDB_PORT": "0x7FFFFFFFFFFFFFFF"}, {"Influx.Port": MAX}),
    # second-choice names, first choice absent
    ({"MARIGOLD_DB_SERVICE_HOST": "db2"}, {"DB.Host": "db2"}),
    ({"MARIGOLD_DB_SERVICE_PORT": "0x10"}, {"DB.Port": 16}),
    ({"MARIGOLD_DB_SERVICE_USER": "u2", "MARIGOLD_DB_SERVICE_DATABASE": "d2"},
     {"DB.User": "u2", "DB.Database": "d2"}),
    ({"PGSSLMODE": "require"}, {"DB.SslMode": "require"}),
    ({"INFLUXDB_HOST": "influx2", "INFLUXDB_PORT": "9", "INFLUXDB_DBNAME": "other"},
     {"Influx.Host": "influx2", "Influx.Port": 9, "Influx.Database": "other"}),
    ({"INFLUX_TOKEN": "t"}, {"Influx.Token": "t"}),
    ({"MARIGOLD_REDIS_SERVICE_PASS": "rp"}, {"Redis.Password": "rp"}),
    # the first choice wins when both are present, also when it is empty
    ({"DB_MARIGOLD_DB_SERVICE_HOST": "first", "MARIGOLD_DB_SERVICE_HOST": "second"},
     {"DB.Host": "first"}),
    ({"DB_MARIGOLD_DB_SERVICE_HOST": "", "MARIGOLD_DB_SERVICE_HOST": "second"}, {"DB.Host": ""}),
    ({"DB_PGSSLMODE": "", "PGSSLMODE": "require"}, {"DB.SslMode": ""}),
    ({"INFLUX_INFLUXDB_DBNAME": "a", "INFLUXDB_DBNAME": "b"}, {"Influx.Database": "a"}),
    # DB.Debug falls back on DEBUG
    ({"DEBUG": "false"}, {"Debug": False, "DB.Debug": False}),
    ({"DEBUG": "1"}, {"Debug": True, "DB.Debug": True}),
    ({"DEBUG": "F", "DB_DEBUG": "T"}, {"Debug": False, "DB.Debug": True}),
    ({"DB_DEBUG": "True"}, {"DB.Debug": True}),
    # texts are taken as they come
    ({"HOST": ""}, {"ServiceHost": ""}),
    ({"DB_MARIGOLD_DB_SERVICE_HOST": " spaced host "}, {"DB.Host": " spaced host "}),
    ({"DB_MARIGOLD_DB_SERVICE_USER": 'q"b\\s<a>&t\tnl\n\u00e9\u2028x'},
     {"DB.User": 'q"b\\s<a>&t\tnl\n\u00e9\u2028x'}),
    # secrets: any non-empty value becomes eight asterisks, an empty one stays empty
    ({"DB_MARIGOLD_DB_SERVICE_PASS": "x"}, {"DB.Password": "x"}),
    ({"DB_MARIGOLD_DB_SERVICE_PASS": "p w'\\\"" * 40}, {"DB.Password": "long"}),
    ({"DB_MARIGOLD_DB_SERVICE_PASS": "", "MARIGOLD_DB_SERVICE_PASS": "second"},
     {"DB.Password": ""}),
    ({"REDIS_MARIGOLD_REDIS_SERVICE_PASS": "secret-redis", "INFLUX_INFLUX_TOKEN": "secret-token"},
     {"Redis.Password": "r", "Influx.Token": "t"}),
    # a variable outside the configuration does not show
    ({"MARIGOLD_LOGIN_HEADER": "login-value"}, {}),
    # the idle limit shows only when set, last, in the integer syntax of the others
    ({"TARN_IDLE_TIMEOUT": "75"}, {"IdleTimeout": 75}),
    ({"TARN_IDLE_TIMEOUT": "0x3c"}, {"IdleTimeout": 60}),
    ({"TARN_IDLE_TIMEOUT": "1"}, {"IdleTimeout": 1}),
    ({"TARN_IDLE_TIMEOUT": "3_600"}, {"IdleTimeout": 3600}),
]


@pytest.mark.parametrize("overrides, changes", BINDING_CASES,
                         ids=[",".join(f"{k}={v!r}"[:40] for k, v in c[0].items())
                              for c in BINDING_CASES])
def test_dump_shows_bound_settings(runs, overrides, changes):
    base, out = dump_of(runs, overrides)
    changes = {**base, **changes}
    expected = config_dump.render_dump(config_dump.config_with(changes))
    assert out.startswith(expected + "\n"), f"expected:\n{expected}\n--- got:\n{out}"
    for secret in ("secret-redis", "secret-token", "p w'", "login-value"):
        assert secret not in out


BOOLEAN_WORDS = [(w, True) for w in ["1", "t", "T", "TRUE", "true", "True"]] + [
    (w, False) for w in ["0", "f", "F", "FALSE", "false", "False"]]


@pytest.mark.parametrize("word, value", BOOLEAN_WORDS)
def test_boolean_words(runs, word, value):
    base, out = dump_of(runs, {"DEBUG": word})
    expected = config_dump.render_dump(
        config_dump.config_with({**base, "Debug": value, "DB.Debug": value}))
    assert out.startswith(expected + "\n"), out


def test_invalid_utf8_in_a_text_is_written_as_replacement(tarn_bin):
    with environment.closed_port() as redis_port:
        env = environment.base_env({"HOST": "127.0.0.1", "PORT": str(environment.free_port()),
                                    "REDIS_MARIGOLD_REDIS_SERVICE_HOST": "127.0.0.1",
                                    "REDIS_MARIGOLD_REDIS_SERVICE_PORT": str(redis_port)})
        env = {k.encode(): v.encode() for k, v in env.items()}
        env[b"DB_MARIGOLD_DB_SERVICE_USER"] = b"a\xffb"
        rc, out, err = processes.run_tarn(env)
    assert rc == 1, (out, err)
    dump = config_dump.extract_dump(out)
    assert dump is not None, out
    assert json.loads(dump[len("Config: "):])["DB"]["User"] == "a\ufffdb"


# (overrides, first-choice variable, member, value, type, reason)
FAILURES = [
    ({"PORT": ""}, "PORT", "ServicePort", "", "int", "syntax"),
    ({"PORT": "abc"}, "PORT", "ServicePort", "abc", "int", "syntax"),
    ({"PORT": "9223372036854775808"}, "PORT", "ServicePort", "9223372036854775808", "int", "range"),
    ({"DEBUG": "yes"}, "DEBUG", "Debug", "yes", "bool", "syntax"),
    ({"DEBUG": ""}, "DEBUG", "Debug", "", "bool", "syntax"),
    ({"DEBUG": "tRUE"}, "DEBUG", "Debug", "tRUE", "bool", "syntax"),
    ({"DEBUG": "2"}, "DEBUG", "Debug", "2", "bool", "syntax"),
    ({"DEBUG": " true"}, "DEBUG", "Debug", " true", "bool", "syntax"),
    ({"MARIGOLD_DB_SERVICE_PORT": "abc"}, "DB_MARIGOLD_DB_SERVICE_PORT", "Port", "abc", "int",
     "syntax"),
    ({"DB_DEBUG": "on"}, "DB_DEBUG", "Debug", "on", "bool", "syntax"),
    ({"REDIS_MARIGOLD_REDIS_SERVICE_PORT": "6379x"}, "REDIS_MARIGOLD_REDIS_SERVICE_PORT", "Port",
     "6379x", "int", "syntax"),
    ({"INFLUXDB_PORT": "8086.0"}, "INFLUX_INFLUXDB_PORT", "Port", "8086.0", "int", "syntax"),
    # the first failing setting in binding order is the one reported
    ({"DEBUG": "yes", "PORT": "abc"}, "DEBUG", "Debug", "yes", "bool", "syntax"),
    ({"PORT": "abc", "DB_MARIGOLD_DB_SERVICE_PORT": "xyz"}, "PORT", "ServicePort", "abc", "int",
     "syntax"),
    ({"DB_MARIGOLD_DB_SERVICE_PORT": "x", "INFLUX_INFLUXDB_PORT": "y"},
     "DB_MARIGOLD_DB_SERVICE_PORT", "Port", "x", "int", "syntax"),
] + [
    ({"TARN_METRICS_ADDR": v}, "TARN_METRICS_ADDR", "MetricsAddr", v, "host:port", reason)
    for v, reason in [
        ("9464", "missing port in address"), ("127.0.0.1", "missing port in address"),
        ("127.0.0.1:99999", "invalid port"), ("127.0.0.1:", "invalid port"),
        ("::1:9464", "too many colons in address"), ("[::1:9464", "missing ']' in address"),
    ]
] + [
    ({"TARN_IDLE_TIMEOUT": v}, "TARN_IDLE_TIMEOUT", "IdleTimeout", v, "int", reason)
    for v, reason in [
        ("", "syntax"), ("10s", "syntax"), ("1.5", "syntax"), ("0", "range (whole seconds from 1 to 3600)"),
        ("-1", "range"), ("3601", "range"), ("9223372036854775808", "range"),
    ]
] + [
    ({"DB_MARIGOLD_DB_SERVICE_PORT": v}, "DB_MARIGOLD_DB_SERVICE_PORT", "Port", v, "int", reason)
    for v, reason in [
        ("1__0", "syntax"), ("_10", "syntax"), ("10_", "syntax"), ("0x", "syntax"),
        ("08", "syntax"), ("0b2", "syntax"), ("0o8", "syntax"), ("1e3", "syntax"),
        (" 8", "syntax"), ("8 ", "syntax"), ("+", "syntax"), ("-", "syntax"), ("++1", "syntax"),
        ("0x1G", "syntax"), ("1.0", "syntax"), ("\u0663", "syntax"),
        ("-9223372036854775809", "range"), ("0x8000000000000000", "range"),
        ("99999999999999999999999", "range"),
    ]
]


@pytest.mark.parametrize("overrides, var, member, value, typ, reason", FAILURES,
                         ids=[",".join(f"{k}={v!r}" for k, v in c[0].items()) for c in FAILURES])
def test_binding_failure(runs, overrides, var, member, value, typ, reason):
    _, rc, out, err = runs(overrides)
    processes.assert_no_sanitizer_report(err)
    assert rc == 1, (out, err)
    assert err == "", err
    lines = out.splitlines()
    assert len(lines) == 1 and out.endswith("\n"), f"expected one fatal line, no dump:\n{out}"
    entry = logs.check_logfmt_line(lines[0], level="fatal")
    msg = entry["msg"]
    assert msg.startswith("Error reading config: "), msg
    # The names, the quoted value and the type, in this order, then the converter's reason.
    pos = len("Error reading config: ")
    for part in (var, member, f"'{value}'", typ):
        found = msg.find(part, pos)
        assert found >= 0, f"{part!r} missing (in order) from {msg!r}"
        pos = found + len(part)
    head = msg.split("\n", 1)[0]
    assert reason in head, f"reason {reason!r} missing from {head!r}"
    # The detailed form: the binding message, then the context, then a stack.
    assert re.search(r"\nloading configuration\n[^\n]+\n\t[^\n]+:\d+", msg), msg
    assert "Config:" not in out


ALL_CASES = ([c[0] for c in BINDING_CASES] + [{"DEBUG": w} for w, _ in BOOLEAN_WORDS]
             + [c[0] for c in FAILURES])
