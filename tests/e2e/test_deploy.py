"""deploy/: the systemd unit and its example environment file.

systemd is not the init system of the test machines, so the unit is judged by systemd's own
offline tools (systemd-analyze from Debian's systemd package, which scripts/deps installs) in a
directory laid out as the root of a host it is installed on: the unit in /etc/systemd/system,
the built binary where the README installs it, and the system's own units beside them. The
environment file is read as systemd reads it and handed to the binary."""

import json
import os
import re
import shutil
import subprocess

import pytest

import config_dump
import environment
import processes

UNIT = environment.REPO / "deploy" / "tarn-api.service"
ENV_FILE = environment.REPO / "deploy" / "tarn-api.env"
INSTALLED_BIN = "usr/local/bin/tarn-api"
SYSTEM_UNITS = "/usr/lib/systemd/system"
# Requests in progress at a SIGINT get this long before the service gives up on them.
DRAIN_SECONDS = 5


def systemd_tool():
    tool = shutil.which("systemd-analyze")
    assert tool and os.path.isdir(SYSTEM_UNITS), \
        "systemd-analyze or the system's units missing: scripts/deps installs Debian's systemd"
    return tool


def systemd_analyze(*args):
    return subprocess.run([systemd_tool(), *args],
                          env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def root(tmp_path_factory, tarn_bin):
    """A host root with the unit installed: its own copy of the system's units, the unit, and
    the built binary at the path the unit starts (systemd-analyze checks that it is an
    executable file, resolved inside the root)."""
    systemd_tool()
    root = tmp_path_factory.mktemp("root")
    shutil.copytree(SYSTEM_UNITS, root / SYSTEM_UNITS.lstrip("/"), symlinks=True)
    units = root / "etc" / "systemd" / "system"
    units.mkdir(parents=True)
    shutil.copyfile(UNIT, units / UNIT.name)
    binary = root / INSTALLED_BIN
    binary.parent.mkdir(parents=True)
    try:
        os.link(tarn_bin, binary)
    except OSError:
        shutil.copy(tarn_bin, binary)
    return root


def test_systemd_accepts_the_unit(root):
    # systemd-analyze exits 0 on an unknown key or a value it cannot parse, and only warns:
    # acceptance is a silent run.
    p = systemd_analyze("verify", f"--root={root}", UNIT.name)
    assert (p.returncode, p.stdout, p.stderr) == (0, "", ""), p


# The checks of systemd's security review that the unit fails on purpose: json_field, reason.
EXPOSED = {
    "PrivateNetwork": "it listens and reaches its stores on the host's network",
    "RestrictAddressFamilies_AF_INET_INET6": "its listening socket and the stores",
    "RestrictAddressFamilies_AF_UNIX": "a PostgreSQL socket directory, the local name service",
    "RestrictAddressFamilies_AF_NETLINK": "the resolver asks which address families exist",
    "IPAddressDeny": "the stores' addresses belong to the site, not to the unit",
    "RootDirectoryOrRootImage": "the binary and its libraries are the host's",
    "PrivateUsers": "a user namespace, which some hosts disable, would stop the start there",
    "DeviceAllow": "ProtectClock= itself grants reading the clock device",
    "SystemCallFilter_resources": "setpriority: compression workers lower their own priority",
}


def test_unit_confines_the_service(root):
    # systemd's own reading of the unit, implied settings included (a dynamic user brings no
    # new privileges, a read-only system and a private /tmp of its own): every other check of
    # its review passes, so a confinement dropped from the unit fails here.
    p = systemd_analyze("security", "--offline=yes", f"--root={root}", "--json=short",
                        UNIT.name)
    assert p.returncode == 0 and p.stderr == "", p
    checks = {c["json_field"]: c for c in json.loads(p.stdout)}
    assert {"UserOrDynamicUser", "NoNewPrivileges", "ProtectSystem", "PrivateTmp"} <= set(checks)
    failed = {f: c["description"] for f, c in checks.items()
              if not c["set"] and f not in EXPOSED}
    assert failed == {}, failed
    assert "transient" in checks["UserOrDynamicUser"]["description"], checks["UserOrDynamicUser"]
    assert "strict" in checks["ProtectSystem"]["description"], checks["ProtectSystem"]


def service_section(path):
    """The [Service] assignments of a unit file, the last one of a key winning."""
    out, section = {}, None
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, value = line.split("=", 1)
            out[key.strip()] = value.strip()
    return out


def test_unit_stops_the_service_in_order():
    # SIGTERM ends the process at once; SIGINT is the orderly stop, which drains requests for up
    # to DRAIN_SECONDS. systemd must wait beyond that before it sends SIGKILL.
    service = service_section(UNIT)
    assert service.get("KillSignal") in ("SIGINT", "INT", "2"), service
    timeout = re.fullmatch(r"(\d+)(s|sec|min)?", service.get("TimeoutStopSec", ""))
    assert timeout, service
    seconds = int(timeout[1]) * (60 if timeout[2] == "min" else 1)
    assert seconds > DRAIN_SECONDS, service


PLAIN = re.compile(r"([A-Z][A-Z0-9_]*)=([^\s'\"\\]*)")


def read_env_file(path):
    """The assignments of the file and those its commented lines show (#NAME=value), each in
    order. Every value must be plain (no blanks, quotes or backslashes), the form in which
    systemd takes it literally, so that this reading is systemd's."""
    active, commented = [], []
    for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if not line or line == "#" or line.startswith("# "):
            continue
        target, text = (commented, line[1:]) if line.startswith("#") else (active, line)
        m = PLAIN.fullmatch(text)
        assert m, f"{path.name}:{n}: neither a comment nor a plain NAME=value: {line!r}"
        target.append((m[1], m[2]))
    return active, commented


def test_env_file_names_every_setting_and_only_settings():
    active, commented = read_env_file(ENV_FILE)
    names = [name for name, _ in active + commented]
    assert len(names) == len(set(names)), f"a name given twice: {names}"
    known = {name for pair in config_dump.SETTINGS.values() for name in pair}
    known.add("MARIGOLD_LOGIN_HEADER")
    assert set(names) <= known, f"names the service does not read: {set(names) - known}"
    missing = [path for path, pair in config_dump.SETTINGS.items() if not set(pair) & set(names)]
    assert missing == [] and "MARIGOLD_LOGIN_HEADER" in names, missing


def test_env_file_values_bind(tarn_bin):
    # The file as shipped and with every commented line taken in: the service reads each value
    # into its setting. Redis is moved to a closed loopback port under its first-choice names
    # (which win over the file's), so the run ends right after the start-up dump, and the
    # listening address to loopback; nothing else of the file is overridden.
    active, commented = read_env_file(ENV_FILE)
    for assignments in (active, active + commented):
        with environment.closed_port() as redis_port:
            fixed = {"HOST": "127.0.0.1", "PORT": str(environment.free_port()),
                     "REDIS_MARIGOLD_REDIS_SERVICE_HOST": "127.0.0.1",
                     "REDIS_MARIGOLD_REDIS_SERVICE_PORT": str(redis_port)}
            env = environment.base_env({**dict(assignments), **fixed})
            rc, out, err = processes.run_tarn(env)
        processes.assert_no_sanitizer_report(err)
        assert rc == 1 and err.startswith("Failed to start service: "), (rc, out, err)
        expected = config_dump.render_dump(config_dump.config_from_env(env))
        assert out.startswith(expected + "\n"), f"expected:\n{expected}\n--- got:\n{out}"
