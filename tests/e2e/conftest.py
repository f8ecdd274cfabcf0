"""Fixtures: the binary, the throwaway stores, tarn-api processes, a module's shared service and
cookie session."""

import os
import subprocess
import tempfile

import pytest

import constants
import environment
import processes
import seed


@pytest.fixture(scope="session")
def tarn_bin():
    if not os.path.isfile(environment.BIN) or not os.access(environment.BIN, os.X_OK):
        pytest.skip(f"tarn-api binary not found at {environment.BIN} (set TARN_API_BIN)")
    return environment.BIN


@pytest.fixture(scope="session")
def stores(tarn_bin):
    """The store variables. Taken from the environment when scripts/test exported them; otherwise
    the stores are started here in a directory of our own and stopped at the end."""
    if all(k in os.environ for k in environment.REQUIRED_STORE_VARS):
        yield {k: os.environ[k] for k in environment.STORE_VARS if k in os.environ}
        return
    if not environment.STORES_SCRIPT.is_file():
        pytest.skip("store variables unset and scripts/stores missing: cannot start the stores")
    own_dir = tempfile.mkdtemp(prefix="tarn-e2e-stores-")
    os.environ["TARN_STORES_DIR"] = own_dir
    try:
        started = environment.stores_cmd("start", timeout=300)
    except subprocess.CalledProcessError as e:
        environment.stores_cmd("stop")
        pytest.fail(f"scripts/stores start failed ({e.returncode}):\n{e.stdout}\n{e.stderr}")
    exported = environment.parse_exports(started.stdout)
    saved = {k: os.environ.get(k) for k in exported}
    os.environ.update(exported)
    missing = [k for k in environment.REQUIRED_STORE_VARS if k not in os.environ]
    try:
        if missing:
            pytest.fail(f"scripts/stores start did not export {missing}:\n{started.stdout}")
        yield {k: os.environ[k] for k in environment.STORE_VARS if k in os.environ}
    finally:
        try:
            environment.stores_cmd("stop")
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
            os.environ.pop("TARN_STORES_DIR", None)


@pytest.fixture
def store_control(stores):
    """Stops and starts one store through scripts/stores (needs TARN_STORES_DIR)."""
    if not os.environ.get("TARN_STORES_DIR") or not environment.STORES_SCRIPT.is_file():
        pytest.skip("TARN_STORES_DIR or scripts/stores missing: cannot stop a single store")

    class Control:
        def stop(self, name):
            environment.stores_cmd("stop", name)

        def start(self, name):
            environment.stores_cmd("start", name, timeout=180)

    return Control()


@pytest.fixture
def launch(request, tmp_path, tarn_bin):
    """Starts tarn-api processes: launch(overrides, args=(), stores=True, wait=True).

    The environment is always clean: PATH, the store variables (unless stores=False) and the
    overrides (a value of None removes a variable). HOST=127.0.0.1 and a free PORT are set
    unless the overrides name them. Every process still running at teardown is killed."""
    procs = []

    def start(overrides=None, args=(), stores=True, wait=True, stdout=None, port=None):
        overrides = dict(overrides or {})
        overrides.setdefault("HOST", "127.0.0.1")
        overrides.setdefault("PORT", str(environment.free_port()))
        if stores:
            request.getfixturevalue("stores")
            env = environment.store_env(overrides)
        else:
            env = environment.base_env(overrides)
        if port is None and overrides["PORT"].isdigit():
            port = int(overrides["PORT"])
        workdir = tmp_path / f"tarn{len(procs)}"
        t = processes.Tarn(workdir, env, args=args, port=port, stdout=stdout)
        procs.append(t)
        if wait:
            t.wait_listening()
            t.wait_for_line("service started")
        return t

    yield start
    for t in procs:
        t.close()


@pytest.fixture(scope="session")
def service(stores, tmp_path_factory, tarn_bin):
    """One tarn-api shared by the tests that only do HTTP; stopped at the end with a clean exit."""
    port = environment.free_port()
    env = environment.store_env({"HOST": "127.0.0.1", "PORT": str(port)})
    t = processes.Tarn(tmp_path_factory.mktemp("shared"), env, port=port)
    try:
        t.wait_listening()
        t.wait_for_line("service started")
        yield t
        assert t.alive(), f"shared tarn-api died:\n{t.stderr()[-6000:]}"
        t.stop()
    finally:
        t.close()


@pytest.fixture(scope="module")
def data():
    """What a module writes into the stores for its tests, there before its `svc` starts and
    removed after it stops. Nothing here; a module with data of its own overrides this."""
    return None


@pytest.fixture(scope="module")
def svc(request, stores, data, tmp_path_factory, tarn_bin):
    """One tarn-api on the test stores for the tests of a module, started after the module's
    `data` with the internal login value (constants.LOGIN) and the module's SERVICE_ENV, if it
    has one; it must still run at the end and stop cleanly, without a sanitizer report."""
    name = request.module.__name__.removeprefix("test_")
    overrides = {"MARIGOLD_LOGIN_HEADER": constants.LOGIN,
                 **getattr(request.module, "SERVICE_ENV", {})}
    with processes.serving(tmp_path_factory.mktemp(name), overrides) as t:
        yield t


@pytest.fixture(scope="module")
def sid(request, stores):
    """A logged-in cookie session of the module's REALM for the tests of the module; its id."""
    with seed.cookie_session(request.module.REALM) as s:
        yield s
