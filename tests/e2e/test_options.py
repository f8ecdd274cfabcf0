"""Command-line options: the process defines none; help, refusals and ignored arguments."""

import pytest

import environment
import processes
import raw_http


def usage():
    return f"Usage of {environment.BIN}:\n"


@pytest.mark.parametrize("args", [
    ["-h"], ["-help"], ["--h"], ["--help"], ["-h=x"], ["--help=x"], ["-help="], ["-h", "-x"],
])
def test_help_prints_usage_and_exits_0(tarn_bin, args):
    rc, out, err = processes.run_tarn(environment.base_env(), args)
    assert (rc, out, err) == (0, "", usage())


@pytest.mark.parametrize("args, name", [
    (["-x"], "x"),
    (["--x"], "x"),
    (["-x=1"], "x"),
    (["--verbose=yes"], "verbose"),
    (["-hx"], "hx"),
    (["-x", "-h"], "x"),
    (["-port", "8082"], "port"),
])
def test_undefined_option_exits_2(tarn_bin, args, name):
    rc, out, err = processes.run_tarn(environment.base_env(), args)
    assert (rc, out, err) == (2, "", f"flag provided but not defined: -{name}\n" + usage())


@pytest.mark.parametrize("arg", ["---x", "---", "-=x", "--=x", "-="])
def test_bad_flag_syntax_exits_2(tarn_bin, arg):
    rc, out, err = processes.run_tarn(environment.base_env(), [arg])
    assert (rc, out, err) == (2, "", f"bad flag syntax: {arg}\n" + usage())


@pytest.mark.parametrize("args", [["--", "-x"], ["foo", "-x"], ["-", "-x"], ["--", "-h"]])
def test_arguments_after_the_options_end_are_ignored(launch, args):
    t = launch(args=args)
    status, _, body = raw_http.get(t.port, "/health")
    assert (status, body) == (200, b'{"checkid":"","error":""}')
    assert t.stderr() == ""
    t.stop()
