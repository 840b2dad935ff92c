#!/usr/bin/env bash
# How well the connection cap holds against keyless attackers: the shipped
# server (a client key, a user and the user's token made with its admin
# commands; an open-files limit of 20 000, so its default cap is 17 500) has
# its cap filled and then kept held by keyless connections, each from an
# address of its own in a /24 of its own (127.a.b.1: neither the per-peer cap
# nor the room kept for new networks binds), in these shapes:
#  - slow-readers: GET /openapi.json with a 4 KiB receive buffer, reading
#    8 KiB every 25 s (about 330 B/s);
#  - idle-readers: the same reading nothing, each closed and opened again
#    every 30 s;
#  - mixed: readers at 1 KiB/s in 3/4 of the cap, then, once they are in, the
#    last 1/4 keyless POST /sql/mcp declaring 60 KiB and sending a body byte
#    a second;
#  - churn: `G`, then a head byte a second, opened again at once whenever the
#    server closes it, from a fifth more connections than the cap;
# and in two the design keeps on purpose (the caller is then expected to be
# answered 503: not a failure):
#  - readers: readers at 1 KiB/s;
#  - heads: heads coming at 1 KiB/s that never end within their head time.
# A connection the server closes is opened again (a second later if it lived
# less than one, as Retry-After asks; churn at once). Once every attacker has
# been tried, another caller, with the client key, asks a keyed GET
# /connectors/github/integration-exists on a new connection from 127.0.0.1
# every 0.2 s (one at a time, 10 s for its status line) for
# VESK_BENCH_SECONDS (60 unless set). Printed per shape: the share of the
# caller's requests answered 200, 503, otherwise, and not at all (reset,
# refused or nothing in 10 s; cut: those closed, reset or refused before the
# 10 s were up), the median time of a 200; what the attackers
# spent meanwhile (connections opened a second, bytes sent and read a second,
# connections they held on average) and the server's established connections
# halfway; the shape's wall time. The attackers and the caller are
# bench/clients/cap_hold_client.cpp (epoll, one process per 12 000
# connections).
# VESK_BENCH_CAPS picks the caps ("512 default" unless set: default is the
# server's own, 7/8 of its open-files limit), VESK_BENCH_SHAPES the shapes,
# VESK_BENCH_RUNS repeats each, VESK_BENCH_ATTACKERS_PERCENT sets the
# attackers as a share of the cap (100, churn 121, unless set). Other settings
# of the server pass through from the environment. Given a second build (the
# code from before a change), it runs the same shape after this one, taking
# turns, and both are printed, with the load. Loopback only; each run stops
# by itself within its fill (at most 2 min) and VESK_BENCH_SECONDS.
#
#   bench/cap_hold.sh [build-dir [earlier-build-dir]]     (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib/builds.bash
source "$ROOT/bench/lib/builds.bash"
CLIENT="${BUILDS[0]}/bench/cap_hold_client"
[ -x "$CLIENT" ] || { echo "missing $CLIENT: build it (cmake --build ${BUILDS[0]} --target cap_hold_client)" >&2; exit 1; }
MEASURE_SECONDS="${VESK_BENCH_SECONDS:-60}"
RUNS="${VESK_BENCH_RUNS:-1}"
SHAPES=(${VESK_BENCH_SHAPES:-slow-readers idle-readers mixed churn readers heads})
CAPS=(${VESK_BENCH_CAPS:-512 default})
SERVER_FILES=20000
PYTHON=/usr/bin/python3

# The server's default cap is 7/8 of this; the attackers, up to a fifth past
# the cap, need as many again.
ulimit -n "$SERVER_FILES" 2>/dev/null || { echo "cannot raise the open-files limit to $SERVER_FILES (ulimit -Hn)" >&2; exit 1; }

WORK_PREFIX=vesk-cap-hold
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

# run_shape <build> <shape>: one line of what the caller got and what the attackers spent at $CAP.
run_shape() {
  local shipped="$1/vesk-connectors" shape="$2" data="$WORK/data-$RANDOM"
  local key token port server_pid client_pid cap percent slots started held_halfway
  started=$(date +%s)
  local KEY TOKEN
  make_caller "$shipped" "$data" cap-hold
  key="$KEY" token="$TOKEN"
  port=$(free_port)
  local cap_setting=()
  if [ "$CAP" = default ]; then
    cap=$((SERVER_FILES - SERVER_FILES / 8))
  else
    cap="$CAP"
    cap_setting=(VESK_HTTP_MAX_CONNECTIONS="$CAP")
  fi
  percent="${VESK_BENCH_ATTACKERS_PERCENT:-$([ "$shape" = churn ] && echo 121 || echo 100)}"
  slots=$((cap * percent / 100))
  start_server "$shipped" "$port" -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" "${cap_setting[@]}"
  server_pid=$SERVER_PID
  "$CLIENT" "$port" "$shape" "$slots" "$MEASURE_SECONDS" "$key" "$token" >"$WORK/client.out" 2>"$WORK/client.err" &
  client_pid=$!
  PIDS+=("$client_pid")
  until grep -q measuring "$WORK/client.out" || ! kill -0 "$client_pid" 2>/dev/null; do sleep 0.2; done
  sleep $((MEASURE_SECONDS / 2))
  held_halfway=$(ss -Htn state established "( sport = :$port )" | wc -l)
  wait "$client_pid" || { echo "the client failed: $(cat "$WORK/client.err")"; }
  stop_server "$server_pid"
  "$PYTHON" - "$(tail -n1 "$WORK/client.out")" "$held_halfway" "$cap" "$(($(date +%s) - started))" <<'PY'
import sys
line, held_halfway, cap, wall = sys.argv[1:]
v = dict(kv.split("=") for kv in line.split())
asked = int(v["asked"]) or 1
share = lambda k: f"{100 * int(v[k]) / asked:.0f}%"
print(f"caller: 200 {share('ok')}, 503 {share('busy')}, other {share('other')}, none {share('none')}"
      f" (cut {share('cut')})"
      f" of {v['asked']} (200 in {v['ok_median_ms']} ms median);"
      f" attackers: {float(v['opened_per_s']):.1f} connections/s,"
      f" {(float(v['sent_per_s']) + float(v['read_per_s'])) / 1024:.1f} KiB/s"
      f" (sent {float(v['sent_per_s']) / 1024:.1f}, read {float(v['read_per_s']) / 1024:.1f}),"
      f" held {v['held']} of {v['slots']}; server established {held_halfway} of cap {cap};"
      f" fill {v['fill_s']} s, wall {wall} s")
PY
}

echo "cap held by keyless attackers from many networks; another caller asks a keyed GET every 0.2 s for" \
  "$MEASURE_SECONDS s once the cap is full; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for CAP in "${CAPS[@]}"; do
  echo "cap $CAP:"
  take_turns 12
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
