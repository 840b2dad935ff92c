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
# Then shapes where what connections bringing nothing hold (descriptors,
# memory, head claims, the slots' marks) stands in a keyed caller's way:
#  - idle-bodies: 9/10 of the cap (past the share of it that connections and
#    spool files may hold together) keyless connections sending nothing,
#    opened again at once when the server closes them at its head time;
#    budget 256 MiB. The caller POSTs keyed 100 KiB bodies to /github/mcp (an
#    MCP `ping` padded by a parameter, which the server reads whole past its
#    first piece, through a spool file, parses and answers 200);
#  - idle-budget: the same idle connections, enough that the 6 KiB each
#    counts pass the budget and its reserve (1.2 × 17/16 of it): budget
#    32 MiB, lowered at small caps until they fit within 7/10 of the cap (so
#    the spool's descriptors do not bind). The caller POSTs keyed 100 B, then
#    100 KiB bodies the same way;
#  - forged-heads: keyless heads sending 60 KiB at once that never end (1/7),
#    beside heads naming a key nobody issued (X-Api-Key: vk_ and 32 random hex
#    digits, a new one each open) sending 7.5 KiB at once that never end
#    (6/7), each opened again when cut: 1.5 times the unverified pool in the
#    first, 1.125 times in the second (the claims' bound). Budget 64 MiB,
#    lowered at small caps until they and the caller's connections fit within
#    7/10 of the cap. The caller asks keyed GETs with 2 KiB, then 4 KiB heads,
#    200 at once (an eighth of the cap when less); then 50 kept-alive
#    connections ask 50 each, with 2 KiB, then 4 KiB heads;
#  - cold-key: forged-heads' attackers and budget, but the caller's key is one
#    no check verified yet in the server (started afresh for the shape, as after
#    a restart, or for a platform that was quiet): its first 2 KiB heads, 200 at
#    once (an eighth of the cap when less), one round only;
#  - churn-kept: churn; the caller asks its keyed GET every 0.2 s on one
#    kept-alive connection, opening another only once the server closed it
#    (a request sent on it then is lost: cut; "stale": the server had closed
#    it before the request went);
#  - decoys: 16 640 more /24s (VESK_BENCH_DECOYS), past the 16 384 networks
#    the server remembers for wasting slots, each opening a connection every
#    35 s that sends `G` and nothing more (about 475 a second); once each has
#    wasted a slot, churn from the cap's /24s;
#  - non-readers: idle-readers with the kernel's default receive buffer;
#  - flood: at 135 % of the cap, 2/3 idle-bodies' connections sending nothing,
#    1/9 forged-heads' heads naming made-up keys, 2/9 churn (at the default
#    cap 15 750, 2 625 and 5 250); the caller as in the first shapes.
# A connection the server closes is opened again (a second later if it lived
# less than one, as Retry-After asks; churn at once; a decoy 35 s after it
# last opened). Once every attacker has been tried, another caller, with the
# client key, asks a keyed GET /connectors/github/integration-exists on a new
# connection from 127.0.0.1 every 0.2 s (one at a time, 10 s for its status
# line) for VESK_BENCH_SECONDS (60 unless set), or, in the later shapes, as
# the shape says, each way of asking for VESK_BENCH_SECONDS (a round of
# requests is repeated a second apart while they last). Printed per shape
# and way of asking: the share of the caller's requests answered 200, 503,
# otherwise, and not at all (reset, refused or nothing in 10 s; cut: those
# closed, reset or refused before the 10 s were up; kept alive, how many
# went on a connection the server had closed already), the median time of
# a 200 (to its status line); what the attackers
# spent meanwhile (connections opened a second, bytes sent and read a second,
# connections they held on average) and the server's established connections
# halfway; the server's CPU time while the caller asked, in cores, and
# divided by the connections the attackers opened meanwhile (nearly all the
# server accepted: the caller's are few), all told and on its accepting
# thread alone (utime + stime of /proc/PID/stat and of the thread's own
# task); the shape's wall time. The attackers and the caller are
# bench/clients/cap_hold_client.cpp (epoll, one process per 12 000
# connections).
# VESK_BENCH_CAPS picks the caps ("512 default" unless set: default is the
# server's own, 9/16 of its open-files limit), VESK_BENCH_SHAPES the shapes,
# VESK_BENCH_RUNS repeats each, VESK_BENCH_ATTACKERS_PERCENT sets the
# attackers as a share of the cap (100, churn, churn-kept and decoys 121,
# idle-bodies 90; idle-budget, forged-heads and cold-key as their budget asks, unless
# set). VESK_MEMORY_BUDGET_MB, when set, is the budget of every shape, never
# lowered. Other settings of the server pass through from the environment.
# Given a second build (the code from before a change), it runs the same
# shape after this one, taking turns, and both are printed, with the load.
# Loopback only; each run stops by itself within its fill (at most 2 min) and
# VESK_BENCH_SECONDS a way of asking (a first round at most a minute more).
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
SHAPES=(${VESK_BENCH_SHAPES:-slow-readers idle-readers mixed churn readers heads idle-bodies idle-budget forged-heads
  cold-key churn-kept decoys non-readers})
CAPS=(${VESK_BENCH_CAPS:-512 default})
SERVER_FILES=20000
PYTHON=/usr/bin/python3
UNVERIFIED_PERCENT="${VESK_MEMORY_UNVERIFIED_PERCENT:-25}"
DECOYS="${VESK_BENCH_DECOYS:-16640}"

# The server's default cap is 9/16 of this (host/runtime/open_files_split.hpp);
# the attackers, up to a fifth past the cap, need as many again.
ulimit -n "$SERVER_FILES" 2>/dev/null || { echo "cannot raise the open-files limit to $SERVER_FILES (ulimit -Hn)" >&2; exit 1; }

WORK_PREFIX=vesk-cap-hold
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

# shape_settings <shape> <cap>: sets SLOTS (the attackers at that cap), BUDGET
# (the server's memory budget in MiB, empty for its default) and CLIENT_ARGS.
shape_settings() {
  local shape="$1" cap="$2" fit=$(($2 * 7 / 10)) at_once
  SLOTS=$cap BUDGET="${VESK_MEMORY_BUDGET_MB:-}" CLIENT_ARGS=()
  case "$shape" in
    churn | churn-kept) SLOTS=$((cap * 121 / 100)) ;;
    flood) SLOTS=$((cap * 135 / 100)) ;;
    decoys)
      SLOTS=$((cap * 121 / 100))
      CLIENT_ARGS=(decoys="$DECOYS")
      ;;
    idle-bodies)
      SLOTS=$((cap * 90 / 100))
      BUDGET="${BUDGET:-256}"
      ;;
    idle-budget)
      # Each idle connection counts 6 KiB; the budget's reserve is a sixteenth of it.
      slots_for() { echo $(($1 * 1024 * 17 / 16 / 6 * 6 / 5)); }
      if [ -z "$BUDGET" ]; then
        BUDGET=32
        while [ "$BUDGET" -gt 1 ] && [ "$(slots_for "$BUDGET")" -gt "$fit" ]; do BUDGET=$((BUDGET - 1)); done
      fi
      SLOTS=$(slots_for "$BUDGET")
      ;;
    forged-heads | cold-key)
      # 1/7 of the slots 60 KiB heads (1.5 times the unverified pool), 6/7
      # 7.5 KiB heads naming forged keys (1.125 times it, the claims' bound).
      at_once=$((cap / 8 < 200 ? cap / 8 : 200))
      slots_for() { echo $(($1 * 1024 * UNVERIFIED_PERCENT / 100 * 7 / 40)); }
      if [ -z "$BUDGET" ]; then
        BUDGET=64
        while [ "$BUDGET" -gt 1 ] && [ $(($(slots_for "$BUDGET") + at_once)) -gt "$fit" ]; do BUDGET=$((BUDGET - 1)); done
      fi
      SLOTS=$(slots_for "$BUDGET")
      CLIENT_ARGS=(at_once="$at_once")
      ;;
  esac
  return 0
}

# cpu_ticks <pid> [thread-name]: the process's CPU time so far (user and
# system, in clock ticks), or that of its thread of that name.
cpu_ticks() {
  local stat=/proc/$1/stat task
  if [ -n "${2:-}" ]; then
    for task in /proc/"$1"/task/*; do
      [ "$(cat "$task/comm" 2>/dev/null)" = "$2" ] && { stat=$task/stat; break; }
    done
  fi
  # Past the command's closing parenthesis, utime and stime are the 12th and 13th fields.
  sed 's/.*) //' "$stat" | awk '{ print $12 + $13 }'
}

# run_shape <build> <shape>: a line for each way the caller asks, of what it got and what the attackers
# spent at $CAP.
run_shape() {
  local shipped="$1/vesk-connectors" shape="$2" data="$WORK/data-$RANDOM"
  local key token port server_pid client_pid cap slots started held_halfway
  local cpu_from accept_from cpu_to accept_to measured_from measured_to
  started=$(date +%s)
  local KEY TOKEN
  make_caller "$shipped" "$data" cap-hold
  key="$KEY" token="$TOKEN"
  port=$(free_port)
  local cap_setting=()
  if [ "$CAP" = default ]; then
    cap=$(((SERVER_FILES - SERVER_FILES / 16) * 3 / 5))
  else
    cap="$CAP"
    cap_setting=(VESK_HTTP_MAX_CONNECTIONS="$CAP")
  fi
  local SLOTS BUDGET CLIENT_ARGS
  shape_settings "$shape" "$cap"
  slots=$SLOTS
  if [ -n "${VESK_BENCH_ATTACKERS_PERCENT:-}" ]; then slots=$((cap * VESK_BENCH_ATTACKERS_PERCENT / 100)); fi
  local budget_setting=()
  if [ -n "$BUDGET" ]; then budget_setting=(VESK_MEMORY_BUDGET_MB="$BUDGET"); fi
  start_server "$shipped" "$port" -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" "${cap_setting[@]}" "${budget_setting[@]}"
  server_pid=$SERVER_PID
  "$CLIENT" "$port" "$shape" "$slots" "$MEASURE_SECONDS" "$key" "$token" "${CLIENT_ARGS[@]}" \
    >"$WORK/client.out" 2>"$WORK/client.err" &
  client_pid=$!
  PIDS+=("$client_pid")
  until grep -q measuring "$WORK/client.out" || ! kill -0 "$client_pid" 2>/dev/null; do sleep 0.05; done
  cpu_from=$(cpu_ticks "$server_pid") accept_from=$(cpu_ticks "$server_pid" vesk-accept) measured_from=$(date +%s.%N)
  sleep $((MEASURE_SECONDS / 2))
  held_halfway=$(ss -Htn state established "( sport = :$port )" | wc -l)
  wait "$client_pid" || { echo "the client failed: $(cat "$WORK/client.err")"; }
  cpu_to=$(cpu_ticks "$server_pid") accept_to=$(cpu_ticks "$server_pid" vesk-accept) measured_to=$(date +%s.%N)
  stop_server "$server_pid"
  "$PYTHON" - "$WORK/client.out" "$held_halfway" "$cap" "$(($(date +%s) - started))" "$BUDGET" \
    "$((cpu_to - cpu_from))" "$((accept_to - accept_from))" "$measured_from" "$measured_to" "$(getconf CLK_TCK)" <<'PY'
import sys
out, held_halfway, cap, wall, budget, cpu, accepting, since, until, hz = sys.argv[1:]
lines = open(out).read().splitlines()
a = dict(kv.split("=") for kv in next(l for l in lines if l.startswith("attackers ")).split()[1:])
spent = (f"attackers: {float(a['opened_per_s']):.1f} connections/s,"
         f" {(float(a['sent_per_s']) + float(a['read_per_s'])) / 1024:.1f} KiB/s"
         f" (sent {float(a['sent_per_s']) / 1024:.1f}, read {float(a['read_per_s']) / 1024:.1f}),"
         f" held {a['held']} of {a['slots']}; server established {held_halfway} of cap {cap}"
         + (f", budget {budget} MiB" if budget else "") + ";")
cpu_s, accepting_s = int(cpu) / int(hz), int(accepting) / int(hz)
opened = float(a['opened_per_s']) * float(a['measured_s']) or 1
spent += (f" server CPU {cpu_s / (float(until) - float(since)):.2f} cores,"
          f" {1e6 * cpu_s / opened:.0f} us a connection opened"
          f" ({1e6 * accepting_s / opened:.1f} us on the accepting thread);"
          f" fill {a['fill_s']} s, wall {wall} s")
printed = []
for line in (l for l in lines if l.startswith("caller ")):
    fields, _, label = line[len("caller "):].partition(" label=")
    v = dict(kv.split("=") for kv in fields.split())
    asked = int(v["asked"]) or 1
    share = lambda k: f"{100 * int(v[k]) / asked:.0f}%"
    stale = f", {v['stale']} sent on a connection the server had closed" if int(v["stale"]) else ""
    printed.append(f"caller{f' ({label})' if label else ''}: 200 {share('ok')}, 503 {share('busy')},"
                   f" other {share('other')}, none {share('none')} (cut {share('cut')}{stale})"
                   f" of {v['asked']} (200 in {v['ok_median_ms']} ms median); {spent}")
print("\n      ".join(printed))
PY
}

echo "cap held by keyless attackers from many networks; another caller asks a keyed GET every 0.2 s (or as" \
  "the shape says) for $MEASURE_SECONDS s once the cap is full; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for CAP in "${CAPS[@]}"; do
  echo "cap $CAP:"
  take_turns 12
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
