#!/usr/bin/env python3
"""Checks the storage usage answers of bench/usage against each other.

--raw, InfluxDB's answer to the service's own sum statement (one series per poolid tag with one
"total" cell), must hold exactly the sums that the data generator wrote down (--sums). The
service's answer (--service) must be a 200 body whose totalUsage and poolUsage are those raw sums
in mebibytes: each figure divided by 1,048,576 on its own, truncated toward zero. The Redis entry
(--cache, its text as GET returns it) must hold the same figures as {"totalUsage", "poolUsage"},
in that member order. Whatever is not given is not checked.

Prints "total_bytes total_mib pools" of the raw answer; exits with a message on the first
difference.

  usage_check.py --sums sums.json --raw raw.json --service answer.json --cache entry.txt
"""

import argparse
import json
import sys

MIB = 1 << 20


def fail(what):
    sys.exit("usage_check: " + what)


def mib(n):
    return n // MIB if n >= 0 else -(-n // MIB)


def raw_answer(path):
    """The raw answer, one document in JSON or MessagePack (told by its first byte)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:1] in (b"{", b" ", b"\n"):
        return json.loads(data)
    import msgpack  # python3-msgpack; only MessagePack answers need it

    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def raw_sums(path):
    """(total, {pool: bytes}) of the raw answer."""
    answer = raw_answer(path)
    total, pools = 0, {}
    for result in answer.get("results", []):
        if "error" in result:
            fail(f"the raw answer reports an error: {result['error']}")
        for series in result.get("series", []):
            pool = (series.get("tags") or {}).get("poolid", "")
            col = series["columns"].index("total")
            for row in series["values"]:
                cell = row[col]
                if not isinstance(cell, int):
                    fail(f"raw sum of pool {pool!r} is not a whole number: {cell!r}")
                total += cell
                if pool:
                    pools[pool] = pools.get(pool, 0) + cell
    return total, pools


def check_figures(what, total, pools, want_total, want_pools):
    if total != want_total:
        fail(f"{what}: totalUsage {total}, the raw sums give {want_total}")
    if pools != want_pools:
        fail(f"{what}: poolUsage {pools}, the raw sums give {want_pools}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sums", required=True)
    ap.add_argument("--raw", required=True)
    ap.add_argument("--service")
    ap.add_argument("--cache")
    args = ap.parse_args()

    with open(args.sums, encoding="utf-8") as f:
        sums = json.load(f)
    total, pools = raw_sums(args.raw)
    if total != sums["total"] or pools != sums["pools"]:
        fail(f"raw sums {total} {pools} differ from the written data {sums['total']} "
             f"{sums['pools']}")
    want_total = mib(total)
    want_pools = {p: mib(v) for p, v in pools.items()}

    if args.service:
        with open(args.service, encoding="utf-8") as f:
            got = json.load(f)
        if got.get("code") != 200 or got.get("error") != "":
            fail(f"service answer is not a success: {json.dumps(got)[:300]}")
        check_figures("service answer", got.get("totalUsage"), got.get("poolUsage"), want_total,
                      want_pools)
    if args.cache:
        with open(args.cache, encoding="utf-8") as f:
            entry = json.load(f, object_pairs_hook=lambda kv: kv)
        if [k for k, _ in entry] != ["totalUsage", "poolUsage"]:
            fail(f"cache entry members {[k for k, _ in entry]}, not totalUsage, poolUsage")
        check_figures("cache entry", entry[0][1], dict(entry[1][1]), want_total, want_pools)

    print(total, want_total, len(pools))


if __name__ == "__main__":
    main()
