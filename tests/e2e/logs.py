"""Reading what the service writes to its standard output: logfmt lines, access lines with the
errors listed under them, and the call stacks of detailed errors."""

import json
import re

from environment import REPO

# ---------------------------------------------------------------- logfmt lines

LOGFMT_TIME_RE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)$")
BARE_RE = re.compile(r"[A-Za-z0-9\-._/@^+]*$")
_ESC = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v", '"': '"',
        "\\": "\\"}


def parse_logfmt(line):
    """[(key, value, quoted)] of one logfmt line; raises ValueError on a malformed line."""
    pairs = []
    i, n = 0, len(line)
    while i < n:
        m = re.compile(r"([^=\s]+)=").match(line, i)
        if not m:
            raise ValueError(f"no key at {i}: {line!r}")
        key = m.group(1)
        i = m.end()
        if i < n and line[i] == '"':
            i += 1
            buf = []
            while True:
                if i >= n:
                    raise ValueError(f"unterminated quote: {line!r}")
                c = line[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\":
                    e = line[i + 1]
                    if e in _ESC:
                        buf.append(_ESC[e])
                        i += 2
                    elif e == "x":
                        buf.append(bytes([int(line[i + 2:i + 4], 16)]).decode("latin-1"))
                        i += 4
                    elif e == "u":
                        buf.append(chr(int(line[i + 2:i + 6], 16)))
                        i += 6
                    elif e == "U":
                        buf.append(chr(int(line[i + 2:i + 10], 16)))
                        i += 10
                    else:
                        raise ValueError(f"bad escape \\{e}: {line!r}")
                else:
                    buf.append(c)
                    i += 1
            pairs.append((key, "".join(buf), True))
        else:
            j = line.find(" ", i)
            j = n if j < 0 else j
            pairs.append((key, line[i:j], False))
            i = j
        if i < n:
            if line[i] != " ":
                raise ValueError(f"expected a blank at {i}: {line!r}")
            i += 1
    return pairs


def is_log_line(line):
    return line.startswith("time=")


def log_entries(stdout):
    """The logfmt entries of the output, as dicts (access lines and the dump are skipped)."""
    out = []
    for line in complete_lines(stdout):
        if is_log_line(line):
            out.append({k: v for k, v, _ in parse_logfmt(line)})
    return out


def check_logfmt_line(line, level=None, msg=None):
    """Checks the shape of a logfmt line and returns its pairs."""
    pairs = parse_logfmt(line)
    keys = [k for k, _, _ in pairs]
    assert keys[:2] == ["time", "level"], line
    rest = keys[2:]
    if rest and rest[0] == "msg":
        rest = rest[1:]
    assert rest == sorted(rest, key=lambda s: s.encode()), f"fields not sorted: {line}"
    assert LOGFMT_TIME_RE.match(pairs[0][1]), line
    for k, v, quoted in pairs:
        needs_quotes = not BARE_RE.match(v)
        assert quoted == needs_quotes, f"value of {k} quoted={quoted}, expected {needs_quotes}: {line}"
    d = {k: v for k, v, _ in pairs}
    if level is not None:
        assert d["level"] == level, line
    if msg is not None:
        assert d.get("msg") == msg, line
    return d


# ---------------------------------------------------------------- access lines

ELAPSED = r"(?:\d+h)?(?:\d+m)?\d+(?:\.\d+)?(?:ns|µs|us|ms|s)"
ACCESS_RE = re.compile(
    r"^\[TARN\] (?P<time>\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d) \|"
    r" (?P<status>[ \d]{2}\d) \|"
    r" (?P<elapsed> *" + ELAPSED + r") \|"
    r" (?P<client> *\S+) \|"
    r" (?P<method>[A-Z]+ *) (?P<path>\".*\")$")
ANSI_RE = re.compile(r"\x1b\[[0-9;]*m")


def parse_access(line):
    """The fields of an access line, widths checked; None when the line is not one."""
    m = ACCESS_RE.match(line)
    if not m:
        return None
    d = m.groupdict()
    for name, width in (("elapsed", 13), ("client", 15)):
        v = d[name]
        assert len(v) == max(width, len(v.lstrip(" "))), f"{name} not right-aligned in {width}: {line!r}"
    meth = d["method"]
    assert len(meth) == max(7, len(meth.rstrip(" "))), f"method not left-aligned in 7: {line!r}"
    return {
        "time": d["time"],
        "status": int(d["status"]),
        "elapsed": d["elapsed"].strip(),
        "client": d["client"].strip(),
        "method": meth.strip(),
        "path": json.loads(d["path"]) if "\\x" not in d["path"] else d["path"],
        "raw_path": d["path"],
    }


def complete_lines(stdout):
    """The lines of output that the service has finished writing: a last line without its
    newline is still being written, and is left for a later read."""
    return stdout[:stdout.rfind("\n") + 1].splitlines()


def access_entries(stdout):
    """[(fields, [error lines])] for every access line in the output."""
    out = []
    for line in complete_lines(stdout):
        if line.startswith("[TARN]"):
            fields = parse_access(line)
            assert fields, f"malformed access line: {line!r}"
            out.append((fields, []))
        elif line.startswith("Error #") and out:
            out[-1][1].append(line)
    return out


def access_entry_for(t, marker, timeout=10.0, min_errors=0):
    """The access entry (fields, [error lines]) of the request whose path holds marker; waits
    for it, and for at least min_errors error lines under it. The service writes an access line
    and its error lines in one write, but a read of the output during that write may see only a
    part of it: a caller that knows the answer carries an error waits for its line too."""
    def find(out):
        for fields, errors in access_entries(out):
            if marker in fields["raw_path"]:
                return (fields, errors) if len(errors) >= min_errors else None
        return None
    return t.wait_for(find, timeout, f"an access line with {marker!r}")


# ---------------------------------------------------------------- error stacks

FRAME_RE = re.compile(r"\n([^\n\t]+)\n\t([^\n]+):(\d+)(?=\n|$)")


def stack_frames(text):
    """The frames of a stack text ("\\nfunction\\n\\tfile:line" each), as (function, file,
    line) in their order."""
    return [(m.group(1), m.group(2), int(m.group(3))) for m in FRAME_RE.finditer(text)]


def assert_frames_in_source_tree(stack):
    """Every frame of a stack names a file of this source tree by its path relative to the tree,
    never by where the build machine kept it."""
    frames = stack_frames(stack)
    assert frames, f"no frames in {stack!r}"
    for function, path, _ in frames:
        assert not path.startswith("/") and (REPO / path).is_file(), \
            f"{function}: {path!r} is not a path relative to the source tree\n{stack}"
