# Shared steps of the benchmarks: throwaway stores, a release build of tarn-api, cleanup.
# Source it from a benchmark script; do not run it.
# shellcheck shell=bash

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_BUILD="${TARN_BENCH_BUILD:-$BENCH_ROOT/build-bench}"
BENCH_TMP=""
BENCH_SERVICE_PID=""
BENCH_STORES_STARTED=0
BENCH_PIDS=() # helper processes of a benchmark, ended by the cleanup
BENCH_PYTHON=python3 # the Debian interpreter (with its packages) when there is one
[[ -x /usr/bin/python3 ]] && BENCH_PYTHON=/usr/bin/python3

bench_log() { printf '[bench] %s\n' "$*" >&2; }
bench_die() {
  bench_log "error: $*"
  exit 1
}

# Stops the tarn-api that bench_start_service started, if it still runs: SIGINT, then SIGKILL
# after 10 s.
bench_stop_service() {
  if [[ -n $BENCH_SERVICE_PID ]] && kill -0 "$BENCH_SERVICE_PID" 2>/dev/null; then
    kill -INT "$BENCH_SERVICE_PID" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$BENCH_SERVICE_PID" 2>/dev/null || break
      sleep 0.2
    done
    kill -KILL "$BENCH_SERVICE_PID" 2>/dev/null || true
    wait "$BENCH_SERVICE_PID" 2>/dev/null || true
  fi
  BENCH_SERVICE_PID=""
}

bench_cleanup() {
  local rc=$? pid
  bench_stop_service
  for pid in "${BENCH_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ $BENCH_STORES_STARTED -eq 1 ]]; then
    TARN_STORES_DIR="$BENCH_TMP/stores" "$BENCH_ROOT/scripts/stores" stop >/dev/null 2>&1 || true
  fi
  if [[ -n $BENCH_TMP && -d $BENCH_TMP ]]; then
    rm -rf "$BENCH_TMP"
  fi
  exit "$rc"
}

# Makes the scratch directory and installs the cleanup.
bench_init() {
  BENCH_TMP="$(mktemp -d /tmp/tarn-bench.XXXXXX)"
  chmod 755 "$BENCH_TMP" # the postgres user enters the stores directory below it
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Release build of tarn-api in $BENCH_BUILD, and of the other targets named; sets BENCH_BIN.
bench_build() { # [TARGET...]
  bench_log "building tarn-api (Release) in $BENCH_BUILD"
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF >"$BENCH_TMP/cmake.log" 2>&1 ||
    { tail -n 30 "$BENCH_TMP/cmake.log" >&2; bench_die "cmake configure failed"; }
  cmake --build "$BENCH_BUILD" --target tarn-api "$@" >"$BENCH_TMP/build.log" 2>&1 ||
    { tail -n 30 "$BENCH_TMP/build.log" >&2; bench_die "build failed"; }
  BENCH_BIN="$BENCH_BUILD/tarn-api"
}

# Waits until InfluxDB holds none of the database's points in memory and compacts nothing: points
# written a moment ago sit in its memory until it has seen no write for a while (10 minutes by
# default, TARN_INFLUX_COLD in scripts/stores), then move to its files and get compacted, and a
# statement runs at another speed meanwhile. Fails after 10 minutes.
bench_influx_settle() {
  local i cached active
  bench_log "waiting until InfluxDB holds no points in memory and compacts nothing"
  for ((i = 0; ; i++)); do
    read -r cached active <<<"$(curl -s "http://$INFLUX_INFLUXDB_HOST:$INFLUX_INFLUXDB_PORT/query" \
      --data-urlencode "q=SHOW STATS" | "$BENCH_PYTHON" -c '
import json, sys
db = sys.argv[1]
mem = active = 0
for s in json.load(sys.stdin)["results"][0].get("series", []):
    if "/" + db + "/" not in s.get("tags", {}).get("path", ""):
        continue
    row = dict(zip(s["columns"], s["values"][0]))
    if s["name"] == "tsm1_cache":
        mem += row["memBytes"]
    elif s["name"] == "tsm1_engine":
        active += sum(v for k, v in row.items() if k.endswith("CompactionsActive"))
print(mem, active)
' "$INFLUX_INFLUXDB_DBNAME")" || bench_die "cannot read InfluxDB's statistics"
    [[ $cached != 0 || $active != 0 ]] || break
    ((i < 600)) ||
      bench_die "InfluxDB still holds $cached bytes in memory, $active compactions, after 10 minutes"
    sleep 1
  done
  bench_log "InfluxDB settled after $i s"
}

# Starts the three stores in a directory of our own and exports their variables.
bench_stores() {
  local out
  bench_log "starting throwaway stores"
  BENCH_STORES_STARTED=1
  out="$(TARN_STORES_DIR="$BENCH_TMP/stores" "$BENCH_ROOT/scripts/stores" start)" ||
    bench_die "scripts/stores start failed"
  eval "$out"
}

bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts tarn-api on 127.0.0.1 with a clean environment (the store variables only, then the
# VAR=value arguments, which may override them); its standard output (dump, log and access
# lines) goes to $BENCH_TMP/service.out. Sets BENCH_PORT and BENCH_SERVICE_PID and waits until it
# listens. One service at a time: bench_stop_service before starting another.
# shellcheck disable=SC2120 # most benchmarks pass no variables
bench_start_service() {
  BENCH_PORT="$(bench_free_port)"
  local vars=() v
  for v in DB_MARIGOLD_DB_SERVICE_HOST DB_MARIGOLD_DB_SERVICE_PORT DB_MARIGOLD_DB_SERVICE_USER \
    DB_MARIGOLD_DB_SERVICE_PASS DB_MARIGOLD_DB_SERVICE_DATABASE DB_PGSSLMODE \
    REDIS_MARIGOLD_REDIS_SERVICE_HOST REDIS_MARIGOLD_REDIS_SERVICE_PORT \
    REDIS_MARIGOLD_REDIS_SERVICE_PASS INFLUX_INFLUXDB_HOST INFLUX_INFLUXDB_PORT \
    INFLUX_INFLUXDB_DBNAME; do
    [[ -z ${!v+set} ]] || vars+=("$v=${!v}")
  done
  env -i PATH="$PATH" HOST=127.0.0.1 PORT="$BENCH_PORT" "${vars[@]}" "$@" "$BENCH_BIN" \
    </dev/null >"$BENCH_TMP/service.out" 2>"$BENCH_TMP/service.err" &
  BENCH_SERVICE_PID=$!
  for _ in $(seq 300); do
    if ! kill -0 "$BENCH_SERVICE_PID" 2>/dev/null; then
      cat "$BENCH_TMP/service.err" >&2
      bench_die "tarn-api exited during start"
    fi
    if curl -s -o /dev/null "http://127.0.0.1:$BENCH_PORT/health"; then
      bench_log "tarn-api (pid $BENCH_SERVICE_PID) listens on 127.0.0.1:$BENCH_PORT"
      return 0
    fi
    sleep 0.1
  done
  bench_die "tarn-api did not listen within 30 s"
}

# psql as the service's own role and database, over TCP on 127.0.0.1 like the service.
bench_psql() {
  PGPASSWORD="$DB_MARIGOLD_DB_SERVICE_PASS" psql -X -q -v ON_ERROR_STOP=1 \
    -h "$DB_MARIGOLD_DB_SERVICE_HOST" -p "$DB_MARIGOLD_DB_SERVICE_PORT" \
    -U "$DB_MARIGOLD_DB_SERVICE_USER" -d "$DB_MARIGOLD_DB_SERVICE_DATABASE" "$@"
}

# redis-cli against the stores' Redis, with its password when it has one.
bench_redis_cli() {
  local auth=()
  [[ -z ${REDIS_MARIGOLD_REDIS_SERVICE_PASS:-} ]] ||
    auth=(env REDISCLI_AUTH="$REDIS_MARIGOLD_REDIS_SERVICE_PASS")
  "${auth[@]}" redis-cli -h "$REDIS_MARIGOLD_REDIS_SERVICE_HOST" \
    -p "$REDIS_MARIGOLD_REDIS_SERVICE_PORT" "$@"
}

# Latency text of wrk (850.00us, 1.23ms, 1.01s, 2.00m) in milliseconds.
bench_to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}

# psql as the superuser over the server's own socket (local connections are trusted), in the
# service's database: for what the service's role may not do, such as reading every role's
# pg_stat_statements rows.
bench_psql_super() {
  psql -X -q -v ON_ERROR_STOP=1 -h "$TARN_STORES_DIR/postgres/run" \
    -p "$DB_MARIGOLD_DB_SERVICE_PORT" -U postgres -d "$DB_MARIGOLD_DB_SERVICE_DATABASE" "$@"
}

# The service's own InfluxDB requests, learnt by pointing it at a recording stand-in
# (bench/coverage_capture.py), so the raw side of a benchmark sends exactly what the service
# sends. bench_capture_begin starts the stand-in and the service against it (extra VAR=val
# arguments as for bench_start_service); the caller then makes its requests;
# bench_capture_end stops both and leaves the recorded targets ("/query?...") in order in the
# array BENCH_CAPTURED, and their Accept headers (empty when none was sent) in
# BENCH_CAPTURED_ACCEPT, failing on any other kind of request.
bench_capture_begin() {
  rm -f "$BENCH_TMP/capture.port" "$BENCH_TMP/captured.jsonl"
  "$BENCH_PYTHON" "$BENCH_ROOT/bench/coverage_capture.py" --out "$BENCH_TMP/captured.jsonl" \
    >"$BENCH_TMP/capture.port" 2>"$BENCH_TMP/capture.err" &
  BENCH_CAPTURE_PID=$!
  BENCH_PIDS+=("$BENCH_CAPTURE_PID")
  for _ in $(seq 100); do
    [[ -s $BENCH_TMP/capture.port ]] && break
    sleep 0.1
  done
  local port
  port="$(cat "$BENCH_TMP/capture.port")"
  [[ $port =~ ^[0-9]+$ ]] ||
    { cat "$BENCH_TMP/capture.err" >&2; bench_die "the recording stand-in did not start"; }
  bench_start_service INFLUX_INFLUXDB_HOST=127.0.0.1 INFLUX_INFLUXDB_PORT="$port" "$@"
}

bench_capture_end() {
  bench_stop_service
  kill -TERM "$BENCH_CAPTURE_PID" 2>/dev/null || true
  wait "$BENCH_CAPTURE_PID" 2>/dev/null || true
  "$BENCH_PYTHON" - "$BENCH_TMP/captured.jsonl" >"$BENCH_TMP/captured.targets" <<'PY' ||
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    r = json.loads(line)
    if r["method"] != "POST" or r["body"] or not r["target"].startswith("/query?"):
        sys.exit(f"unexpected InfluxDB request: {r}")
    if "\n" in r["accept"] or "\t" in r["accept"]:
        sys.exit(f"unexpected Accept header: {r}")
    print(r["target"] + "\t" + r["accept"])
PY
    bench_die "the recorded InfluxDB requests are not all queries"
  # shellcheck disable=SC2034 # read by the calling benchmark
  mapfile -t BENCH_CAPTURED < <(cut -f1 "$BENCH_TMP/captured.targets")
  # shellcheck disable=SC2034
  mapfile -t BENCH_CAPTURED_ACCEPT < <(cut -f2 "$BENCH_TMP/captured.targets")
}

# Logs the form fields of a recorded query target, one per line.
bench_show_target() { # TARGET
  "$BENCH_PYTHON" -c 'import sys, urllib.parse
for k, v in urllib.parse.parse_qsl(sys.argv[1].partition("?")[2], keep_blank_values=True):
    print(f"  {k}={v}", file=sys.stderr)' "$1"
}

# The median of the numbers given as arguments, with three decimals.
bench_median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ a[NR] = $1 } END { printf "%.3f", NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# The median of column COL over the rows on standard input, as written there.
bench_col_median() { # COL
  sort -g -k"$1,$1" |
    awk -v c="$1" '{ v[NR] = $c } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# A / B with three decimals; 0 when B is not positive.
bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
