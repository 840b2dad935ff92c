#!/usr/bin/env bash
# Whether one client key's load denies another key what the server shares
# between them: the shipped server (client keys, users and their tokens made
# with its admin commands; an open-files limit of 20 000, so its default cap is
# 11 250; VESK_SQL_ALLOW_LOOPBACK=1) meets key B (or several keys) in one shape
# at a time, and key A asks beside it:
#  - sql-lane: 8 users of key B, each with a stored SQL connection to the
#    PostgreSQL database (a pool of VESK_SQL_POOL_SIZE, 4), keep 4
#    `select pg_sleep(20)` each going (32: the SQL lane's threads), each on a
#    kept-alive connection, the next sent once one is answered (about 1.6
#    requests a second, no bandwidth). Key A's user, with a stored connection
#    of its own, POSTs `select 1` to /connectors/sql/query;
#  - sql-pools: the same with VESK_LANE_SQL_THREADS=128 and 16 users of key B
#    (64 statements: VESK_SQL_MAX_CONNECTIONS, the server-wide connections);
#  - under-way: VESK_HTTP_QUEUE_LIMIT=2000; key B's one user, one stored
#    connection, sends `select pg_sleep(20)` on 2 400 connections from 22
#    loopback addresses (127.0.2.1 to .22), each sending again once answered
#    (after the Retry-After of a 503), opened again when closed: 4 run, the
#    rest wait in its pool or are refused. Key A GETs
#    /connectors/github/integration-exists and POSTs an MCP `tools/list` to
#    /github/mcp in turn, neither touching SQL. At the cap of 512 the cap binds
#    before the queue limit;
#  - under-way-cap: the same at the default queue limit, key B's connections
#    17/17.5 of the cap (17 000 at the default cap) from the 22 addresses;
#  - bodies-2, bodies-4 (bodies-N: N keys): budget 64 MiB, two (four) keys,
#    one user each, each POSTing 4 bodies of 20 MiB one after another (each
#    served at once alone; past a quarter of the budget), each an INSERT through
#    /connectors/sql/query of one row (a tag naming the body, the 20 MiB value)
#    into a table of its own, tried again after its Retry-After while answered
#    503, at most 20 times; no key A: each key is the others' attacker. Then
#    the table's rows are counted by tag: a body answered 200 must have made
#    exactly one row, any other none;
#  - kept-new-networks: about 505 keyless connections a second, each from a
#    /24 never used before (127.a.b.1, of 20 000), sending nothing, never
#    opened again (each held until the server closes it); key A asks its GET
#    every 0.5 s on one kept-alive connection, opening another only once the
#    server closed it. Only at a cap the newcomers fill (not the default);
#  - kept-new-networks-v6: the same from IPv6 /48s never used before
#    (fd00:0:i::1, bound with IP_FREEBIND in a prefix routed to the loopback
#    as local), the server on ::1, all inside a network namespace of its own
#    (skipped with a message where `ip netns add` is refused); A asks on a
#    second kept-alive connection every 2 s too (idle between its requests
#    past the half second after which the roster counts a connection idle);
# and where a second tenant, or many, share a bound (key B fills it, key C
# holds what a reserve past it gives, key A asks):
#  - under-way-three: VESK_HTTP_QUEUE_LIMIT=128; 16 users of key B, a stored
#    connection each, keep 128 `select pg_sleep(30)` under way from the 22
#    addresses (64 run on the server's 64 SQL connections, 64 wait for one:
#    as many as a key may), a user of key C 8 more from 127.0.3.1 on, from
#    2 s on (once B holds what it can, here and in the sql-*-three shapes),
#    each sent again once answered as in under-way; A (from 127.0.0.1) GETs
#    /connectors/github/integration-exists and POSTs `tools/list` in turn;
#  - same-address: the same queue limit, key B alone keeping 128 under way
#    the same way, from 127.0.0.1 as A: A's GET, its `tools/list` sent in
#    one piece and the same with its body 0.2 s after its head;
#  - sql-pools-three: VESK_LANE_SQL_THREADS=256, the default 64
#    VESK_SQL_MAX_CONNECTIONS; 16 users of key B keep 4 `select pg_sleep(45)`
#    each (64), user i from 127.0.2.(i + 1), a user of key C 4 more from
#    127.0.3.1; A's `select 1` from 127.0.0.1, 30 s for each answer;
#  - sql-lane-three: the default lane of 32, VESK_SQL_MAX_CONNECTIONS=128
#    (the pools bind nowhere: a statement holds its connection while it waits
#    for a thread); 16 users of key B keep 4 `select pg_sleep(20)` each (64:
#    32 running, 32 waiting), a user of key C 2, from addresses as in
#    sql-pools-three; A's `select 1`, 60 s for each answer (its longest wait
#    the figure);
#  - many-tenants: VESK_HTTP_QUEUE_LIMIT, VESK_LANE_SQL_THREADS and
#    VESK_SQL_MAX_CONNECTIONS all 64; 64 keys, a user each, each keeping one
#    `select pg_sleep(30)` going from an address of its own (127.0.2.1 to
#    .64): each holds one unit of every bound. A's `select 1` and GET in turn,
#    40 s for each answer;
#  - waiting-4000, waiting-8000 (waiting-N): budget 64 MiB
#    (VESK_MEMORY_BUDGET_MB), 64 keys, a user and a stored connection each,
#    N connections among them from the 22 addresses each keeping
#    `select pg_sleep(30)` going (the server's 64 SQL connections run 64; the
#    rest wait for one, and are sent again once answered). No key A: the
#    server's resident memory (VmRSS) is read before the load (idle), four
#    times a second during it, and 30 s after its connections closed. Only at
#    a cap past N (the default).
# Every shape but kept-new-networks and kept-new-networks-v6 needs a PostgreSQL database:
# VESK_BENCH_DATABASE_URL, else the test one `./dev bench` starts
# (VESK_TEST_DATABASE_URL); skipped without either (and without psql, which
# ends the slow statements left on the database after each run and counts the
# rows). Except in the bodies and waiting shapes, once key B is under way (each of its
# connections tried once, then 3 s; kept-new-networks 10 s) key A asks from
# 127.0.0.1, on a new connection every 0.2 s (one at a time, 10 s for its
# answer; in sql-lane and sql-pools 30 s, past B's 20 s statements), for
# VESK_BENCH_SECONDS (30 unless set).
# Printed per shape and way of asking: the share of key A's requests answered
# 200, 503, otherwise and not at all (none: reset, refused or nothing in its
# time; cut: of those, closed before the time was up; kept alive: lost, sent
# then closed before the status line, and how often the connection was opened
# again after the server closed it between requests), the median, shortest and
# longest time of a 200, the texts of the answers other than 200 key A got;
# what the attackers spent meanwhile (connections opened, bytes sent and read,
# requests sent a second), how they were answered ("answered": by status, and
# those not answered by what happened: unconnected, no connection made;
# closed_between, sent on a kept-alive connection after an earlier answer
# and closed by the server before any of its own head came; cut, else closed
# or reset before its answer's end; late, nothing in 90 s), how many of their
# requests were still waiting for their answers when the load stopped ("in
# flight at the end": within their time, neither answered nor unanswered)
# and the server's established connections halfway. For the bodies: the tries of each, those
# served, what the keys sent (MiB, MiB/s, requests), the last refusal each
# body met, and the rows against what was answered (lost: a row missing for a
# 200; doubled: more than one row, or a row for a body not served). For the
# waiting shapes: the resident memory when idle, the most above it during the
# load (and as a multiple of the budget) and what is above it 30 s after.
# The goals: at cap 512 and at the default cap, at least 95 % of key A's
# requests answered 200 in sql-lane, sql-pools, under-way and under-way-cap;
# every body served within 20 tries, each making exactly one row; no
# kept-alive request lost in kept-new-networks and kept-new-networks-v6; at
# least 95 % of A's requests answered 200 in under-way-three, same-address,
# sql-pools-three and many-tenants, and its longest wait (the slowest 200,
# none unanswered) under 5 s in sql-lane-three; in the waiting shapes the
# resident memory within 1.5 times the budget above idle during the load and
# within 16 MiB of idle 30 s after.
# VESK_BENCH_CAPS picks the caps ("512 default" unless set; default is the
# server's own, 9/16 of its open-files limit; the bodies, kept-new-networks*,
# under-way-three, same-address, sql-*-three and many-tenants shapes run at
# the default cap only when VESK_BENCH_CAPS is set, the waiting shapes only at
# a cap past their connections),
# VESK_BENCH_SHAPES the shapes, VESK_BENCH_RUNS repeats each;
# VESK_BENCH_BODY_MIB and VESK_MEMORY_BUDGET_MB, when set, are the bodies'
# size and budget. Other settings of the server pass through from the
# environment (VESK_MAX_BODY_BYTES for bodies past its 32 MiB). Given a second build (the code
# from before a change), it runs the same shape after this one, taking turns,
# and both are printed, with the load. The attackers and key A are
# bench/clients/key_fairness_client.py (asyncio; the under-way, same-address
# and waiting shapes one process per 4 000 connections). Loopback only (a
# namespace's own in kept-new-networks-v6); each run stops by itself.
#
#   bench/key_fairness.sh [build-dir [earlier-build-dir]]     (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib/builds.bash
source "$ROOT/bench/lib/builds.bash"
PYTHON=/usr/bin/python3
CLIENT="$ROOT/bench/clients/key_fairness_client.py"
MEASURE_SECONDS="${VESK_BENCH_SECONDS:-30}"
RUNS="${VESK_BENCH_RUNS:-1}"
ALL_SHAPES=(${VESK_BENCH_SHAPES:-sql-lane sql-pools under-way under-way-cap bodies-2 bodies-4 kept-new-networks
  under-way-three same-address sql-pools-three sql-lane-three many-tenants waiting-4000 waiting-8000
  kept-new-networks-v6})
CAPS=(${VESK_BENCH_CAPS:-512 default})
SERVER_FILES=20000
DATABASE_URL="${VESK_BENCH_DATABASE_URL:-${VESK_TEST_DATABASE_URL:-}}"
PSQL=$(command -v psql || ls /usr/lib/postgresql/*/bin/psql 2>/dev/null | sort -V | tail -n1 || true)
if [ -z "$DATABASE_URL" ] || [ -z "$PSQL" ]; then
  kept=()
  for shape in "${ALL_SHAPES[@]}"; do
    case "$shape" in
      kept-new-networks*) kept+=("$shape") ;;
      *) echo "no PostgreSQL database (VESK_BENCH_DATABASE_URL) or no psql: the $shape shape is skipped" >&2 ;;
    esac
  done
  ALL_SHAPES=("${kept[@]}")
fi

# The server's default cap is 9/16 of this (host/runtime/open_files_split.hpp);
# key B's connections at that cap need as many again.
ulimit -n "$SERVER_FILES" 2>/dev/null || { echo "cannot raise the open-files limit to $SERVER_FILES (ulimit -Hn)" >&2; exit 1; }

WORK_PREFIX=vesk-key-fairness
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

rss_kib() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status" 2>/dev/null || echo 0; }

# A namespace a run made is gone at exit too, once the processes in it are.
BENCH_NETNS=""
trap 'cleanup; [ -z "$BENCH_NETNS" ] || ip netns delete "$BENCH_NETNS" 2>/dev/null || true' EXIT

psql_do() { "$PSQL" "$DATABASE_URL" -qAtX -v ON_ERROR_STOP=1 -c "$1"; }

# shape_settings <shape> <cap>: sets SETTINGS (the server's, beside the cap),
# OTHERS (key B's users; with KEYS=1, as in the bodies shapes, the keys, a
# user each), C_USERS (key C's users) and NUMBERS (the client's, NAME=VALUE).
shape_settings() {
  local shape="$1" cap="$2"
  SETTINGS=() OTHERS=1 KEYS=0 C_USERS=0 NUMBERS=()
  case "$shape" in
    under-way-three)
      OTHERS=16 C_USERS=1 NUMBERS=(slots=128 c_slots=8 addresses=22 sleep=30) SETTINGS=(VESK_HTTP_QUEUE_LIMIT=128) ;;
    same-address) OTHERS=16 NUMBERS=(slots=128 sleep=30) SETTINGS=(VESK_HTTP_QUEUE_LIMIT=128) ;;
    sql-pools-three)
      OTHERS=16 C_USERS=1 NUMBERS=(per_user=4 c_per_user=4 sleep=45 answer_wait=30 own_addresses=1)
      SETTINGS=(VESK_LANE_SQL_THREADS=256)
      ;;
    sql-lane-three)
      OTHERS=16 C_USERS=1 NUMBERS=(per_user=4 c_per_user=2 answer_wait=60 own_addresses=1) SETTINGS=(VESK_SQL_MAX_CONNECTIONS=128) ;;
    many-tenants)
      OTHERS=64 KEYS=1 NUMBERS=(per_user=1 own_addresses=1 sleep=30 answer_wait=40)
      SETTINGS=(VESK_HTTP_QUEUE_LIMIT=64 VESK_LANE_SQL_THREADS=64 VESK_SQL_MAX_CONNECTIONS=64)
      ;;
    waiting-*)
      OTHERS=64 KEYS=1 NUMBERS=(slots="${shape#waiting-}" addresses=22 sleep=30)
      SETTINGS=(VESK_MEMORY_BUDGET_MB="${VESK_MEMORY_BUDGET_MB:-64}")
      ;;
    kept-new-networks-v6) NUMBERS=(networks_per_s=505 host=::1) ;;
    sql-lane) OTHERS=8 NUMBERS=(per_user=4 answer_wait=30) ;;
    sql-pools) OTHERS=16 NUMBERS=(per_user=4 answer_wait=30) SETTINGS=(VESK_LANE_SQL_THREADS=128) ;;
    under-way) NUMBERS=(slots=2400 addresses=22) SETTINGS=(VESK_HTTP_QUEUE_LIMIT=2000) ;;
    under-way-cap) NUMBERS=(slots=$((cap * 17000 / 17500)) addresses=22) ;;
    bodies-*)
      OTHERS="${shape#bodies-}" KEYS=1
      NUMBERS=(bodies=4 body_mib="${VESK_BENCH_BODY_MIB:-20}" tries=20 table="bench_bodies_$$_$RANDOM")
      SETTINGS=(VESK_MEMORY_BUDGET_MB="${VESK_MEMORY_BUDGET_MB:-64}")
      ;;
    kept-new-networks) NUMBERS=(networks_per_s=505) ;;
    *) echo "unknown shape $shape" >&2; return 1 ;;
  esac
}

# run_shape <build> <shape>: a line for each way key A asks (or for the bodies)
# of what it got and what the others spent at $CAP.
run_shape() {
  local shipped="$1/vesk-connectors" shape="$2" data="$WORK/data-$RANDOM"
  local port cap started i sql=1 table="" netns="" memory=0
  started=$(date +%s)
  if [ "$CAP" = default ]; then cap=$(((SERVER_FILES - SERVER_FILES / 16) * 3 / 5)); else cap="$CAP"; fi
  local SETTINGS OTHERS KEYS C_USERS NUMBERS
  shape_settings "$shape" "$cap"
  case "$shape" in kept-new-networks*) sql=0 ;; waiting-*) memory=1 ;; esac
  local KEY TOKEN a_key a_token b_key c_key
  local others=() thirds=() made
  made="$WORK/made-$(echo "$shipped" | md5sum | cut -c1-8)-$OTHERS"
  if [ "$KEYS" = 1 ] && [ -d "$made" ]; then
    # The same keys as the last run of this build with as many: a copy of its
    # data folder (64 keys take 45 s of admin commands).
    cp -a "$made/data" "$data"
    mapfile -t others <"$made/others"
    a_key="${others[0]}" a_token="${others[1]}" others=("${others[@]:2}")
  else
    make_caller "$shipped" "$data" key-a user-a
    a_key="$KEY" a_token="$TOKEN"
  fi
  if [ "$KEYS" = 1 ] && [ ! -d "$made" ]; then
    for i in $(seq 1 "$OTHERS"); do
      make_caller "$shipped" "$data" "key-$i" "user-$i"
      others+=("$KEY" "$TOKEN")
    done
    mkdir "$made"
    cp -a "$data" "$made/data"
    printf '%s\n' "$a_key" "$a_token" "${others[@]}" >"$made/others"
  elif [ "$KEYS" != 1 ]; then
    b_key=$(admin_command "$shipped" "$data" create-client key-b)
    for i in $(seq 1 "$OTHERS"); do others+=("$b_key" "$(user_token "$shipped" "$data" "user-b$i")"); done
  fi
  if [ "$C_USERS" -gt 0 ]; then
    c_key=$(admin_command "$shipped" "$data" create-client key-c)
    for i in $(seq 1 "$C_USERS"); do thirds+=("$c_key" "$(user_token "$shipped" "$data" "user-c$i")"); done
  fi
  local SERVER_HOST=127.0.0.1 SERVER_IN=() client_in=()
  if [ "$shape" = kept-new-networks-v6 ]; then
    # The newcomers' /48s are bound freely (IP_FREEBIND) in a prefix the
    # namespace's routes take as local, so every one reaches its loopback.
    netns="vesk-bench-$$-$RANDOM" BENCH_NETNS="$netns"
    if ! { ip netns add "$netns" && ip netns exec "$netns" ip link set lo up &&
      ip netns exec "$netns" ip -6 route add local fd00::/16 dev lo; }; then
      ip netns delete "$netns" 2>/dev/null || true
      BENCH_NETNS=""
      echo "no network namespace with IPv6 loopback here (ip netns add, ip -6 route add local): skipped"
      return 0
    fi
    SERVER_HOST=::1 SERVER_IN=(ip netns exec "$netns") client_in=(ip netns exec "$netns")
  fi
  port=$(free_port)
  local cap_setting=()
  [ "$CAP" = default ] || cap_setting=(VESK_HTTP_MAX_CONNECTIONS="$CAP")
  start_server "$shipped" "$port" -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" VESK_SQL_ALLOW_LOOPBACK=1 \
    "${cap_setting[@]}" "${SETTINGS[@]}"
  if [ "$sql" = 1 ]; then
    link_sql "$port" "$a_key" "$a_token" "$DATABASE_URL"
    for ((i = 0; i < ${#others[@]}; i += 2)); do link_sql "$port" "${others[i]}" "${others[i + 1]}" "$DATABASE_URL"; done
    for ((i = 0; i < ${#thirds[@]}; i += 2)); do link_sql "$port" "${thirds[i]}" "${thirds[i + 1]}" "$DATABASE_URL"; done
  fi
  for number in "${NUMBERS[@]}"; do
    case "$number" in table=*) table="${number#table=}" ;; esac
  done
  [ -z "$table" ] || psql_do "create table $table (tag text not null, pad text not null)"
  "$PYTHON" - "$WORK/config.json" "$a_key" "$a_token" "${NUMBERS[@]}" -- "${others[@]}" -- "${thirds[@]}" <<'PY'
import json, sys
out, key, token, *rest = sys.argv[1:]
split = rest.index("--")
numbers, rest = rest[:split], rest[split + 1:]
split = rest.index("--")
others, thirds = rest[:split], rest[split + 1:]
pairs = lambda l: [{"key": l[i], "token": l[i + 1]} for i in range(0, len(l), 2)]
config = {"a": {"key": key, "token": token}, "b": pairs(others), "c": pairs(thirds)}
for number in numbers:
    name, _, value = number.partition("=")
    config[name] = int(value) if value.isdigit() else value
json.dump(config, open(out, "w"))
PY
  rm -f "$WORK/config.json.measure" "$WORK/config.json.stop" "$WORK/rss.txt"
  local idle_kib=0
  if [ "$memory" = 1 ]; then
    sleep 2
    idle_kib=$(rss_kib "$SERVER_PID")
  fi
  "${client_in[@]}" "$PYTHON" "$CLIENT" "$shape" "$port" "$MEASURE_SECONDS" "$WORK/config.json" \
    >"$WORK/client.out" 2>"$WORK/client.err" &
  local client_pid=$! held_halfway=- sampler_pid=""
  PIDS+=("$client_pid")
  if [ "$memory" = 1 ]; then
    # The server's resident memory four times a second while the load runs.
    (while kill -0 "$client_pid" 2>/dev/null; do rss_kib "$SERVER_PID" >>"$WORK/rss.txt"; sleep 0.25; done) &
    sampler_pid=$!
    PIDS+=("$sampler_pid")
  fi
  case "$shape" in
    bodies-*) ;;
    *)
      until grep -q measuring "$WORK/client.out" || ! kill -0 "$client_pid" 2>/dev/null; do sleep 0.2; done
      sleep $((MEASURE_SECONDS / 2))
      held_halfway=$("${SERVER_IN[@]}" ss -Htn state established "( sport = :$port )" | wc -l)
      ;;
  esac
  wait "$client_pid" || echo "the client failed: $(tail -n5 "$WORK/client.err")"
  local after_kib=0
  if [ "$memory" = 1 ]; then
    wait "$sampler_pid" 2>/dev/null || true
    sleep 30
    after_kib=$(rss_kib "$SERVER_PID")
  fi
  stop_server "$SERVER_PID"
  [ -z "$netns" ] || { ip netns delete "$netns"; BENCH_NETNS=""; }
  if [ "$sql" = 1 ]; then
    # The server's connections closed with it; the statements they left still sleep on the database.
    psql_do "select count(pg_terminate_backend(pid)) from pg_stat_activity
             where query like 'select pg_sleep%' and pid <> pg_backend_pid()" >/dev/null
  fi
  if [ -n "$table" ]; then
    psql_do "select tag, count(*) from $table group by tag" >"$WORK/rows.txt"
    psql_do "drop table $table"
  fi
  if [ "$memory" = 1 ]; then
    local budget peak
    budget=$(printf '%s\n' "${SETTINGS[@]}" | sed -n 's/^VESK_MEMORY_BUDGET_MB=//p')
    peak=$(sort -n "$WORK/rss.txt" | tail -n1)
    awk -v idle="$idle_kib" -v peak="$peak" -v after="$after_kib" -v budget="$budget" 'BEGIN {
      printf "RSS idle %.0f MiB; during, %.0f MiB above it at most (%.2f× the %d MiB budget); 30 s after, %.0f MiB above it\n      ",
        idle / 1024, (peak - idle) / 1024, (peak - idle) / 1024 / budget, budget, (after - idle) / 1024 }'
  fi
  "$PYTHON" - "$WORK/client.out" "$WORK/rows.txt" "$cap" "$(($(date +%s) - started))" "$held_halfway" <<'PY'
import collections, os, re, sys
out, rows_file, cap, wall, held_halfway = sys.argv[1:]
lines = open(out).read().splitlines()
if any(l.startswith("body ") for l in lines):
    rows = {}
    if os.path.exists(rows_file):
        for line in open(rows_file).read().splitlines():
            tag, _, n = line.partition("|")
            rows[tag] = int(n)
    bodies = []
    for l in (l for l in lines if l.startswith("body ")):
        fields, _, text = l[len("body "):].partition(" text=")
        bodies.append(dict(kv.split("=", 1) for kv in fields.split()) | {"text": text})
    served = [b for b in bodies if b["status"] == "200"]
    lost = sum(1 for b in served if rows.get(b["tag"], 0) == 0)
    doubled = sum(1 for b in bodies if rows.get(b["tag"], 0) > (1 if b["status"] == "200" else 0))
    statuses = collections.Counter(b["status"] for b in bodies if b["status"] != "200")
    wall_bodies = next(l.split("=")[1] for l in lines if l.startswith("bodies wall="))
    tries = " ".join(b["tries"] for b in bodies)
    sent = sum(int(b["sent"]) for b in bodies) / (1 << 20)
    print(f"served {len(served)} of {len(bodies)} (tries per body {tries}; last answers of the others"
          f" {dict(statuses) or '-'}); rows {sum(rows.values())}: lost {lost}, doubled {doubled};"
          f" the keys sent {sent:.0f} MiB, {sent / float(wall_bodies):.1f} MiB/s, in"
          f" {sum(int(b['tries']) for b in bodies)} requests; bodies took {wall_bodies} s, wall {wall} s")
    texts = collections.Counter(b["text"][:240] for b in bodies if b["text"])
    for text, n in texts.most_common(3):
        print(f"      the last refusal of {n} bodies: {text!r}")
    sys.exit(0)
a = next(l for l in lines if l.startswith("attackers "))
v = dict(kv.split("=", 1) for kv in a.split()[1:])
fill = next((l.split("=")[1] for l in lines if l.startswith("fill seconds=")), None)
spent = (f"others: {float(v['opened_per_s']):.1f} connections/s, {float(v['requests_per_s']):.1f} requests/s,"
         f" sent {float(v['sent_per_s']) / 1024:.1f} KiB/s, read {float(v['read_per_s']) / 1024:.1f} KiB/s,"
         f" answered {v['statuses']}, in flight at the end {v.get('in_flight', 0)}" + (f"; fill {fill} s" if fill else "")
         + f"; server established {held_halfway} of cap {cap} halfway; wall {wall} s")
printed = []
for line in (l for l in lines if l.startswith("caller ")):
    fields, _, label = line[len("caller "):].partition(" label=")
    c = dict(kv.split("=") for kv in fields.split())
    asked = int(c["asked"]) or 1
    share = lambda k: f"{100 * int(c[k]) / asked:.0f}%"
    kept = f", lost {c['lost']}, opened again {c['reopened']}" if label.startswith("kept") else ""
    refusals = []
    for r in (l for l in lines if l.startswith(f"refusal label={label} ")):
        m = re.match(r"refusal label=.* status=(\d+) count=(\d+) text=(.*)", r)
        refusals.append(f"{m.group(2)}× {m.group(1)} {m.group(3)[:240]!r}")
    printed.append(f"A ({label}): 200 {share('ok')}, 503 {share('busy')}, other {share('other')},"
                   f" none {share('none')} (cut {share('cut')}{kept}) of {c['asked']}"
                   f" (200 in {c['ok_median_ms']} ms median, {c['ok_min_ms']} to {c['ok_max_ms']} ms)" + (f"; got {'; '.join(refusals)}" if refusals else ""))
printed.append(spent)
for r in (l for l in lines if l.startswith("attacker_refusal ")):
    m = re.match(r"attacker_refusal count=(\d+) text=(.*)", r)
    printed.append(f"the others got {m.group(1)}× {m.group(2)[:200]!r}")
print("\n      ".join(printed))
PY
}

echo "key A beside another key's (or keys') load, asking a request every 0.2 s (or as the shape says) for" \
  "$MEASURE_SECONDS s once it is under way; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for CAP in "${CAPS[@]}"; do
  SHAPES=()
  for shape in "${ALL_SHAPES[@]}"; do
    # No cap binds in the bodies nor where a bound below it is filled, and
    # the newcomers fill only a small cap.
    if [ "$CAP" = default ] && [ -z "${VESK_BENCH_CAPS:-}" ]; then
      case "$shape" in
        bodies-* | kept-new-networks* | under-way-three | same-address | sql-*-three | many-tenants) continue ;;
      esac
    fi
    # The waiting requests need connections past a small cap.
    case "$shape" in waiting-*) [ "$CAP" = default ] || [ "$CAP" -gt "${shape#waiting-}" ] || continue ;; esac
    SHAPES+=("$shape")
  done
  [ ${#SHAPES[@]} -gt 0 ] || continue
  echo "cap $CAP:"
  take_turns 17
done
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
