#!/usr/bin/env python3
"""Requests at the service's idle limit through nginx and HAProxy, with the configurations of
deploy/ and with naive ones, side by side in one run (the pieces of tests/e2e/test_proxies.py:
relay.py, balancers.py, idle_probe.py).

Starts the four fronts of balancers.fronts in --workdir, and the shipped configurations once
more with their idle limits as shipped (longer than the service's here: their retries alone),
each behind its own relay (1 ms each way) to the service on --service-port, runs the waves of
idle_probe.boundary_plan through all six at once, and
prints one row per front: second requests sent, answered, 5xx, unanswered, failed first
requests, nginx's error-log lines about upstream connections, and the upstream connections on
which a request met the service's close (seen by the relay). The last line is a JSON summary.
Exit status 0 when the shipped configurations lost nothing (no 5xx, nothing unanswered, no
failed first request), 1 otherwise.
"""

import argparse
import json
import pathlib
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))

import balancers  # noqa: E402
import idle_probe  # noqa: E402

SHIPPED = ("nginx", "haproxy")


def long_idle_fronts():
    """The shipped configurations with their idle limits as shipped, longer than the service's
    in this run: what their retries alone do at the idle limit."""
    return {
        "nginx-long-idle": ("nginx", lambda listen, up: balancers.nginx_site(
            balancers.NGINX_SNIPPET.read_text(), listen, up)),
        "haproxy-long-idle": ("haproxy", lambda listen, up: balancers.haproxy_site(
            balancers.HAPROXY_SNIPPET.read_text(), listen, up)),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--service-port", type=int, required=True)
    ap.add_argument("--limit", type=float, required=True,
                    help="the service's TARN_IDLE_TIMEOUT, in seconds")
    ap.add_argument("--rounds", type=int, default=5, help="rounds of 4 waves")
    ap.add_argument("--clients", type=int, default=12, help="clients per wave and front")
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()

    fronts = {}
    try:
        for name, (kind, site) in {**balancers.fronts(args.limit), **long_idle_fronts()}.items():
            fronts[name] = balancers.Front(pathlib.Path(args.workdir), name, kind, site,
                                           args.service_port)
        plan = idle_probe.boundary_plan(args.limit, args.rounds)
        outcomes = {name: idle_probe.Outcome() for name in fronts}
        threads = [threading.Thread(target=idle_probe.run_plan,
                                    args=(f.port, plan, args.clients, outcomes[name]))
                   for name, f in fronts.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        rows = {}
        for name, f in fronts.items():
            o = outcomes[name]
            by_wave = {w: sum(1 for s in o.samples if s[0] == w and s[2] != "ok")
                       for w in ("below", "at", "above")}
            rows[name] = {**o.counts, "probes": o.probes, "failed_by_wave": by_wave,
                          "nginx_upstream_errors": len(f.upstream_errors()),
                          "crossed_closes": f.crossed_closes()}
    finally:
        for f in fronts.values():
            f.close()

    head = ("front", "sent", "answered", "5xx", "unanswered", "1st failed", "nginx log",
            "crossed", "failed below/at/above")
    print(f"{head[0]:<18}" + "".join(f"{h:>11}" for h in head[1:-1]) + f"  {head[-1]}")
    for name, r in rows.items():
        w = r["failed_by_wave"]
        nginx_log = r["nginx_upstream_errors"] if name.startswith("nginx") else "-"
        print(f"{name:<18}" + "".join(f"{v:>11}" for v in (
            r["probes"], r["ok"], r["5xx"], r["unanswered"], r["warmup_failed"], nginx_log,
            r["crossed_closes"])) + f"  {w['below']}/{w['at']}/{w['above']}")
    print(json.dumps({"limit": args.limit, "rounds": args.rounds, "clients": args.clients,
                      "fronts": rows}))
    lost = sum(rows[n]["5xx"] + rows[n]["unanswered"] + rows[n]["warmup_failed"]
               for n in SHIPPED)
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
