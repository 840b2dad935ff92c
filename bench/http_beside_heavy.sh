#!/usr/bin/env bash
# A light route's latency beside heavy answers, on the shipped server with its
# sockets in two shares (VESK_HTTP_IO_THREADS=2): one client key's store-only GET
# (/connectors/github/integration-exists) measured alone, then again while 4
# connections of another key loop an MCP batch of 20 `tools/list` (about
# 5 MB of answer each) on the same server, in the same run. A route that
# computes where sockets are served (serialising, compressing) shows here as
# the light GET's p99 rising far beyond its value alone; the goal is p99 beside
# at most p99 alone + 100 ms. Prints both rows, the heavy side's batches/s and
# the difference. Loopback only; every run is bounded by VESK_BENCH_SECONDS.
#
#   bench/http_beside_heavy.sh [build-dir]     (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
SHIPPED="$BUILD/vesk-connectors"
SECONDS_PER_RUN="${VESK_BENCH_SECONDS:-10}"
LIGHT_CONNECTIONS="${VESK_BENCH_LIGHT_CONNECTIONS:-4}"
HEAVY_CONNECTIONS=4
BATCH_LENGTH=20
PYTHON=/usr/bin/python3
LIGHT_PATH="/connectors/github/integration-exists"
MCP_PATH="/github/mcp"

[ -x "$SHIPPED" ] || { echo "missing $SHIPPED: build the Release tree first (./dev bench)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (./dev bench installs it)" >&2; exit 1; }

WORK_PREFIX=vesk-beside-bench
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

# The shipped server as a user runs it, but for its two socket shares: two
# clients (one light, one heavy), a user and the user's token.
data="$WORK/data"
admin() { env -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" "$SHIPPED" admin "$@" 2>>"$WORK/admin.log" | tail -n1; }
light_key=$(admin create-client light)
heavy_key=$(admin create-client heavy)
user_id=$(admin create-user bench-user)
user_token=$(admin create-token "$user_id")
port=$(free_port)
# exec: the recorded pid is the server's own, so the clean-up ends the server.
(exec env -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" VESK_HTTP_IO_THREADS=2 "$SHIPPED" serve --host 127.0.0.1 \
  --port "$port") >"$WORK/server.log" 2>&1 &
PIDS+=($!)
wait_for_port "$port"

cat >"$WORK/light.lua" <<LUA
wrk.method = "GET"
wrk.headers["X-Api-Key"] = "$light_key"
wrk.headers["Authorization"] = "Bearer $user_token"
LUA
light_url="http://127.0.0.1:$port$LIGHT_PATH"

# Loops the batch on HEAVY_CONNECTIONS kept-alive connections until its stop
# file appears, reading every answer whole; prints batches/s and answer size.
cat >"$WORK/heavy.py" <<'PY'
import http.client, json, os, sys, threading, time
port, key, token, path, connections, length, stop = sys.argv[1:]
body = json.dumps([{"jsonrpc": "2.0", "id": i, "method": "tools/list"} for i in range(int(length))])
headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
           "X-Api-Key": key, "Authorization": "Bearer " + token}
done, sizes, failures = [0], [0], [0]
lock = threading.Lock()
def loop():
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    while not os.path.exists(stop):
        c.request("POST", path, body=body, headers=headers)
        r = c.getresponse()
        answer = r.read()
        with lock:
            if r.status == 200:
                done[0] += 1
                sizes[0] = len(answer)
            else:
                failures[0] += 1
began = time.monotonic()
threads = [threading.Thread(target=loop) for _ in range(int(connections))]
for t in threads: t.start()
for t in threads: t.join()
print(f"{done[0] / (time.monotonic() - began):.1f} {sizes[0]} {failures[0]}")
PY

# Prints "<p50 in ms> <p99 in ms> <requests/s> <non-2xx count>" for one measured run of the light GET.
measure_light() {
  local out="$WORK/wrk.txt"
  wrk -t1 -c"$LIGHT_CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$WORK/light.lua" "$light_url" >"$out"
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

light_status=$(curl -s -o /dev/null -w '%{http_code}' -H "X-Api-Key: $light_key" -H "Authorization: Bearer $user_token" "$light_url")
[ "$light_status" = 200 ] || { echo "the light route answered $light_status; not comparable" >&2; exit 1; }

load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
wrk -t1 -c"$LIGHT_CONNECTIONS" -d2s -s "$WORK/light.lua" "$light_url" >/dev/null  # warm-up
read -r alone_p50 alone_p99 alone_rps alone_bad <<<"$(measure_light)"

"$PYTHON" "$WORK/heavy.py" "$port" "$heavy_key" "$user_token" "$MCP_PATH" "$HEAVY_CONNECTIONS" "$BATCH_LENGTH" \
  "$WORK/stop-heavy" >"$WORK/heavy.txt" 2>"$WORK/heavy.err" &
heavy_pid=$!
PIDS+=($heavy_pid)
sleep 2  # the batches are under way before the light side is measured
read -r beside_p50 beside_p99 beside_rps beside_bad <<<"$(measure_light)"
touch "$WORK/stop-heavy"
wait "$heavy_pid" || true
read -r heavy_rate heavy_size heavy_failures <"$WORK/heavy.txt" || { cat "$WORK/heavy.err" >&2; exit 1; }

echo "light: GET $LIGHT_PATH on $LIGHT_CONNECTIONS connections; heavy: $HEAVY_CONNECTIONS connections looping" \
  "an MCP batch of $BATCH_LENGTH tools/list ($heavy_size bytes answered, $heavy_rate batches/s, $heavy_failures failed);" \
  "VESK_HTTP_IO_THREADS=2, ${SECONDS_PER_RUN}s per side, $(nproc) cores, load $load_at_start at the start"
printf '%-40s %12s %12s %12s %10s\n' "" "p50" "p99" "requests/s" "non-2xx"
printf '%-40s %9s ms %9s ms %12s %10s\n' "light GET alone" "$alone_p50" "$alone_p99" "$alone_rps" "$alone_bad"
printf '%-40s %9s ms %9s ms %12s %10s\n' "light GET beside the MCP batches" "$beside_p50" "$beside_p99" "$beside_rps" "$beside_bad"
"$PYTHON" - "$alone_p99" "$beside_p99" <<'PY'
import sys
alone, beside = map(float, sys.argv[1:])
print(f"p99 beside the batches: {beside - alone:+.1f} ms against alone ({'within' if beside <= alone + 100 else 'past'} the 100 ms goal)")
PY
