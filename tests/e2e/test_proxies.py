"""nginx and HAProxy in front of the service, as deploy/ ships them and as a naive configuration
would have them, each reaching the service through a relay that adds 1 ms each way: requests
sent through them just below, at and just above the service's idle limit (TARN_IDLE_TIMEOUT),
on upstream connections the proxy kept from the requests before. With the shipped
configurations none is lost; with the naive ones some meet the service's close of an idle
connection on the way, which shows that the probes reach the race the shipped ones avoid.

The four fronts run side by side; each runs its waves one after another (idle_probe)."""

import threading

import pytest

import balancers
import idle_probe

IDLE = 3  # the service's TARN_IDLE_TIMEOUT here, in seconds
SERVICE_ENV = {"TARN_IDLE_TIMEOUT": str(IDLE)}
# The shipped configurations run with their idle limits scaled by IDLE/75, 75 s being the
# TARN_IDLE_TIMEOUT they were chosen for: nginx's upstream keepalive_timeout 60s becomes 2.4 s,
# HAProxy's pool-purge-delay 3s becomes 120 ms (an idle connection then lives at most about
# (3 + log2 N) x 120 ms, N the connections used at once: under a second here).

CLIENTS = 12  # per wave and front
ROUNDS = 2  # of boundary_plan: 4 waves at the limit, 2 just below it, 2 just above it


@pytest.fixture(scope="module")
def boundary(svc, tmp_path_factory):
    """Every front's outcome of the boundary plan: {name: (front, idle_probe.Outcome)}."""
    missing = balancers.available()
    assert not missing, missing
    workdir = tmp_path_factory.mktemp("fronts")
    fronts = {}
    try:
        for name, (kind, site) in balancers.fronts(IDLE).items():
            fronts[name] = balancers.Front(workdir, name, kind, site, svc.port)
        outcomes = {name: idle_probe.Outcome() for name in fronts}
        plan = idle_probe.boundary_plan(IDLE, ROUNDS)
        threads = [threading.Thread(target=idle_probe.run_plan,
                                    args=(f.port, plan, CLIENTS, outcomes[name]), daemon=True)
                   for name, f in fronts.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        yield {name: (fronts[name], outcomes[name]) for name in fronts}
    finally:
        for f in fronts.values():
            f.close()


def _report(front, outcome):
    return (f"{front.name}: {outcome.as_dict()}; upstream connections where a request met the "
            f"service's close (relay): {front.crossed_closes()}\n"
            + "\n".join(front.upstream_errors()[:10]))


@pytest.mark.parametrize("name", ["nginx", "haproxy"])
def test_shipped_configuration_loses_no_request_at_the_idle_limit(boundary, name):
    front, outcome = boundary[name]
    assert outcome.probes == len(idle_probe.boundary_plan(IDLE, ROUNDS)) * CLIENTS, \
        _report(front, outcome)
    assert outcome.failed == 0, _report(front, outcome)
    # nginx retries quietly what failed on a kept connection; with its idle limit below the
    # service's there is nothing to retry.
    assert front.upstream_errors() == [], _report(front, outcome)


@pytest.mark.parametrize("name", ["nginx-naive", "haproxy-naive"])
def test_naive_configuration_loses_requests_at_the_idle_limit(boundary, name):
    front, outcome = boundary[name]
    assert outcome.failed > 0 or front.upstream_errors(), _report(front, outcome)
