#!/usr/bin/env bash
# A light route's latency beside heavy answers, on the shipped server: one client
# key's store-only GET (/connectors/github/integration-exists) measured alone,
# then again while connections of another key loop heavy requests on the same
# server, in the same run. Two rows:
#  - 4 heavy connections looping an MCP batch of 20 `tools/list` (about 5 MB of
#    answer each), the sockets in two shares (VESK_HTTP_IO_THREADS=2);
#  - 16 heavy connections, twice the carriers of an 8-core machine, half of them
#    looping the batch and half the same batch taken with gzip (its answer
#    compressed per request), the sockets in one share (VESK_HTTP_IO_THREADS=1).
# Once heavy requests outnumber the carriers, a request read meanwhile waits for
# a carrier: work that computes long without giving its carrier up (serialising,
# compressing, a batch's calls) shows here as the light GET's p99 rising far
# beyond its value alone. The goal is p99 beside at most p99 alone + 100 ms.
# Given a second build (the code from before a change), each row runs on both,
# taking turns, and the differences are printed side by side. Loopback only;
# every run is bounded by VESK_BENCH_SECONDS.
#
#   bench/http_beside_heavy.sh [build-dir [earlier-build-dir]]     (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILDS=("${1:-$ROOT/build/release}")
[ -n "${2:-}" ] && BUILDS+=("$2")
SECONDS_PER_RUN="${VESK_BENCH_SECONDS:-10}"
LIGHT_CONNECTIONS="${VESK_BENCH_LIGHT_CONNECTIONS:-4}"
BATCH_LENGTH=20
PYTHON=/usr/bin/python3
LIGHT_PATH="/connectors/github/integration-exists"
MCP_PATH="/github/mcp"
# Rows: "<socket shares> <heavy connections> <of which taking gzip>".
ROWS=("2 4 0" "1 16 8")

for build in "${BUILDS[@]}"; do
  [ -x "$build/vesk-connectors" ] || { echo "missing $build/vesk-connectors: build the Release tree first (./dev bench)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (./dev bench installs it)" >&2; exit 1; }

WORK_PREFIX=vesk-beside-bench
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

# Loops the batch on its connections until its stop file appears, reading every
# answer whole (the first `gzip` connections take it compressed, as sent);
# prints batches/s, the last answer's size and the failures.
cat >"$WORK/heavy.py" <<'PY'
import http.client, json, os, sys, threading, time
port, key, token, path, connections, gzipped, length, stop = sys.argv[1:]
body = json.dumps([{"jsonrpc": "2.0", "id": i, "method": "tools/list"} for i in range(int(length))])
headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
           "X-Api-Key": key, "Authorization": "Bearer " + token}
done, sizes, failures = [0], [0], [0]
lock = threading.Lock()
def loop(gzip):
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    own = dict(headers, **({"Accept-Encoding": "gzip"} if gzip else {}))
    while not os.path.exists(stop):
        c.request("POST", path, body=body, headers=own)
        r = c.getresponse()
        answer = r.read()
        with lock:
            if r.status == 200:
                done[0] += 1
                sizes[0] = max(sizes[0], len(answer))
            else:
                failures[0] += 1
began = time.monotonic()
threads = [threading.Thread(target=loop, args=(i < int(gzipped),)) for i in range(int(connections))]
for t in threads: t.start()
for t in threads: t.join()
print(f"{done[0] / (time.monotonic() - began):.1f} {sizes[0]} {failures[0]}")
PY

# Prints "<p50 in ms> <p99 in ms> <requests/s> <non-2xx count>" for one measured run of the light GET.
measure_light() { # measure_light <url> <lua>
  local out="$WORK/wrk.txt"
  wrk -t1 -c"$LIGHT_CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$2" "$1" >"$out"
  "$PYTHON" - "$out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
def ms(p):
    value, unit = re.search(rf"^\s+{p}%\s+([0-9.]+)(us|ms|s)\s*$", text, re.M).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
print(f"{ms(50):.3f} {ms(99):.3f} {rps:.1f} {int(bad.group(1)) if bad else 0}")
PY
}

# run_row <build> <shares> <heavy> <gzipped>: the shipped server as a user runs it
# but for its socket shares (two clients, one light and one heavy, a user and the
# user's token), measured alone and beside the heavy side; prints one result line
# "<alone p50> <alone p99> <alone rps> <alone bad> <beside p50> <beside p99>
# <beside rps> <beside bad> <batches/s> <answer bytes> <heavy failures>".
run_row() {
  local build="$1" shares="$2" heavy="$3" gzipped="$4"
  local shipped="$build/vesk-connectors" data="$WORK/data-$RANDOM"
  admin() { env -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" "$shipped" admin "$@" 2>>"$WORK/admin.log" | tail -n1; }
  local light_key heavy_key user_id user_token port server_pid heavy_pid
  light_key=$(admin create-client light)
  heavy_key=$(admin create-client heavy)
  user_id=$(admin create-user bench-user)
  user_token=$(admin create-token "$user_id")
  port=$(free_port)
  start_server "$shipped" "$port" -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" VESK_HTTP_IO_THREADS="$shares"
  server_pid=$SERVER_PID
  local lua="$WORK/light-$port.lua" url="http://127.0.0.1:$port$LIGHT_PATH"
  printf 'wrk.method = "GET"\nwrk.headers["X-Api-Key"] = "%s"\nwrk.headers["Authorization"] = "Bearer %s"\n' \
    "$light_key" "$user_token" >"$lua"
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Api-Key: $light_key" -H "Authorization: Bearer $user_token" "$url")
  [ "$status" = 200 ] || { echo "the light route answered $status; not comparable" >&2; exit 1; }
  wrk -t1 -c"$LIGHT_CONNECTIONS" -d2s -s "$lua" "$url" >/dev/null  # warm-up
  local alone beside heavy_out
  alone=$(measure_light "$url" "$lua")
  rm -f "$WORK/stop-heavy"
  "$PYTHON" "$WORK/heavy.py" "$port" "$heavy_key" "$user_token" "$MCP_PATH" "$heavy" "$gzipped" "$BATCH_LENGTH" \
    "$WORK/stop-heavy" >"$WORK/heavy.txt" 2>"$WORK/heavy.err" &
  heavy_pid=$!
  PIDS+=("$heavy_pid")
  sleep 2  # the batches are under way before the light side is measured
  beside=$(measure_light "$url" "$lua")
  touch "$WORK/stop-heavy"
  wait "$heavy_pid" || true
  heavy_out=$(cat "$WORK/heavy.txt")
  [ -n "$heavy_out" ] || { cat "$WORK/heavy.err" >&2; exit 1; }
  stop_server "$server_pid"
  echo "$alone $beside $heavy_out"
}

load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
declare -A results
for row in "${ROWS[@]}"; do
  for i in "${!BUILDS[@]}"; do
    # Not in a subshell: the servers it starts are in PIDS for the clean-up.
    # shellcheck disable=SC2086
    run_row "${BUILDS[$i]}" $row >"$WORK/row.txt"
    results["$row/$i"]=$(cat "$WORK/row.txt")
  done
done

echo "light: GET $LIGHT_PATH on $LIGHT_CONNECTIONS connections; heavy: connections looping an MCP batch of" \
  "$BATCH_LENGTH tools/list; ${SECONDS_PER_RUN}s per side, $(nproc) cores, load $load_at_start at the start," \
  "$(cut -d' ' -f1-3 /proc/loadavg) at the end"
printf '%-8s %-34s %10s %10s %10s %10s %12s %10s\n' "build" "row" "alone p99" "beside p50" "beside p99" "difference" \
  "requests/s" "batches/s"
for row in "${ROWS[@]}"; do
  read -r shares heavy gzipped <<<"$row"
  for i in "${!BUILDS[@]}"; do
    read -r _ a99 _ _ b50 b99 brps bbad rate size failures <<<"${results["$row/$i"]}"
    name=$([ "$i" = 0 ] && echo "this" || echo "earlier")
    "$PYTHON" - "$name" "$shares" "$heavy" "$gzipped" "$a99" "$b50" "$b99" "$brps" "$bbad" "$rate" "$size" "$failures" <<'PY'
import sys
name, shares, heavy, gzipped, a99, b50, b99, brps, bbad, rate, size, failures = sys.argv[1:]
a99, b50, b99 = map(float, (a99, b50, b99))
row = f"{heavy} heavy ({gzipped} gzip), {shares} share{'s' if shares != '1' else ''}"
goal = "within" if b99 <= a99 + 100 else "past"
print(f"{name:<8} {row:<34} {a99:7.1f} ms {b50:7.1f} ms {b99:7.1f} ms {b99 - a99:+7.1f} ms {float(brps):12.1f} "
      f"{float(rate):10.1f}   ({goal} the 100 ms goal; {bbad} light non-2xx, {failures} heavy failed, "
      f"answers up to {int(size)} bytes)")
PY
  done
done
