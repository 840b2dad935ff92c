#!/usr/bin/env bash
# Whether a burst of connections stays within the memory budget, and whether
# its memory comes back once they close: the shipped server (a client key, a
# user and the user's token made with its admin commands; the connection caps
# raised for one loopback peer; VESK_MEMORY_BUDGET_MB 64 unless set) takes
# 10 000 kept-alive connections, made first, then each sending one MCP `ping`
# with a 60 KiB body at once and reading its answer; then every connection
# closes. The server's resident set is read before the burst, at its peak
# while the requests are under way (as a multiple of the budget above
# before), with the connections open (and what that is per connection the
# server still holds open, above before), and 3, 10, 20 and 30 s after they
# closed. The goals: a peak within 1.5x the budget; while open, at most 8 KiB
# a connection; 30 s after, within 16 MiB of before. Settings of the server
# pass through from the environment (VESK_HTTP_KEEP_ALIVE_SECONDS past the
# burst's length keeps every connection open until the end). Given a
# second build (the code from before a change), it runs the same burst after
# this one and both are printed, with the load. Loopback only.
#
#   bench/memory_after_burst.sh [build-dir [earlier-build-dir]]     (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib/builds.bash
source "$ROOT/bench/lib/builds.bash"
CONNECTIONS="${VESK_BENCH_BURST_CONNECTIONS:-10000}"
BODY_BYTES=$((60 * 1024))
PYTHON=/usr/bin/python3
MCP_PATH="/github/mcp"

# The client holds every connection open at once, as does the server, whose cap
# keeps its last tenth for peers other than this one.
CAP=$((CONNECTIONS * 12 / 10 + 512))
ulimit -n "$((CAP + 1024))" 2>/dev/null || { echo "cannot open $CONNECTIONS connections (ulimit -n)" >&2; exit 1; }

WORK_PREFIX=vesk-burst-bench
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

# Opens every connection first (a few hundred connecting at a time), then
# sends every request at once and reads every answer, so the server holds all
# of them together; keeps the connections open until the file "close" appears,
# then closes them all. Writes "sending" as the requests start and "open" once
# every answer is in; prints the count answered 200, then the count of each
# other status ("none": no answer).
cat >"$WORK/burst.py" <<'PY'
import asyncio, collections, json, os, sys
port, key, token, path, count, body_bytes, work = sys.argv[1:]
count, body_bytes = int(count), int(body_bytes)
body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": "x" * body_bytes}}).encode()
request = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           f"Accept: application/json, text/event-stream\r\nX-Api-Key: {key}\r\nAuthorization: Bearer {token}\r\n"
           f"Content-Length: {len(body)}\r\n\r\n").encode() + body
statuses = collections.Counter()

async def connect(gate):
    async with gate:
        try:
            return await asyncio.open_connection("127.0.0.1", int(port))
        except OSError:
            return None

async def ask(reader, writer):
    try:
        writer.write(request)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 120)
        lines = head.split(b"\r\n")
        length = next((int(l.split(b":")[1]) for l in lines if l.lower().startswith(b"content-length")), 0)
        await asyncio.wait_for(reader.readexactly(length), 120)
        statuses[lines[0].split(b" ")[1].decode()] += 1
    except (OSError, EOFError, asyncio.IncompleteReadError, asyncio.TimeoutError, asyncio.LimitOverrunError, ValueError):
        statuses["none"] += 1

async def main():
    gate = asyncio.Semaphore(256)
    opened = await asyncio.gather(*(connect(gate) for _ in range(count)))
    connections = [c for c in opened if c is not None]
    statuses["none"] += count - len(connections)
    open(os.path.join(work, "sending"), "w").close()
    await asyncio.gather(*(ask(r, w) for r, w in connections))
    open(os.path.join(work, "open"), "w").close()
    while not os.path.exists(os.path.join(work, "close")):
        await asyncio.sleep(0.1)
    for _, writer in connections:
        writer.close()

asyncio.run(main())
others = " ".join(f"{s}:{n}" for s, n in sorted(statuses.items()) if s != "200" and n > 0)
print(statuses["200"], others or "-")
PY

rss_mib() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
peak_mib() { awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
BUDGET_MB="${VESK_MEMORY_BUDGET_MB:-64}"

# run_burst <build>: prints "<answered 200> <other statuses> <held open> <before> <connected> <peak> <open>
# <3 s> <10 s> <20 s> <30 s>" (MiB). The peak is the resident set's highest from before the connections
# are made until every answer is in: the kernel's high-water mark, reset then (clear_refs), and the
# samples taken while the requests are under way, whichever is higher.
run_burst() {
  local shipped="$1/vesk-connectors" data="$WORK/data-$RANDOM"
  admin() { env -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" "$shipped" admin "$@" 2>>"$WORK/admin.log" | tail -n1; }
  local key user_id token port server_pid client_pid before connected open_rss held_open peak sampled
  key=$(admin create-client burst)
  user_id=$(admin create-user bench-user)
  token=$(admin create-token "$user_id")
  port=$(free_port)
  (exec env -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" VESK_MEMORY_BUDGET_MB="$BUDGET_MB" \
    VESK_HTTP_MAX_CONNECTIONS="$CAP" VESK_HTTP_MAX_CONNECTIONS_PER_PEER="$CAP" \
    "$shipped" serve --host 127.0.0.1 --port "$port") >"$WORK/server.log" 2>&1 &
  server_pid=$!
  PIDS+=("$server_pid")
  wait_for_port "$port"
  # One small round first, so what every server holds from its first requests on counts before.
  "$PYTHON" "$WORK/burst.py" "$port" "$key" "$token" "$MCP_PATH" 8 "$BODY_BYTES" "$WORK" >/dev/null &
  client_pid=$!
  until [ -e "$WORK/open" ]; do sleep 0.1; done
  touch "$WORK/close"; wait "$client_pid"; rm -f "$WORK/open" "$WORK/close" "$WORK/sending"
  sleep 3
  before=$(rss_mib "$server_pid")
  echo 5 >"/proc/$server_pid/clear_refs"
  "$PYTHON" "$WORK/burst.py" "$port" "$key" "$token" "$MCP_PATH" "$CONNECTIONS" "$BODY_BYTES" "$WORK" \
    >"$WORK/answered.txt" &
  client_pid=$!
  PIDS+=("$client_pid")
  until [ -e "$WORK/sending" ]; do sleep 0.05; done
  connected=$(rss_mib "$server_pid")
  sampled=0
  until [ -e "$WORK/open" ]; do
    sampled=$(awk -v a="$sampled" -v b="$(rss_mib "$server_pid")" 'BEGIN {print (b > a ? b : a)}')
    sleep 0.02
  done
  peak=$(awk -v a="$sampled" -v b="$(peak_mib "$server_pid")" 'BEGIN {print (b > a ? b : a)}')
  open_rss=$(rss_mib "$server_pid")
  # The server's end of each connection still open (its keep-alive time may
  # have closed the first ones before the last were made).
  held_open=$(ss -Htn state established "( sport = :$port )" | wc -l)
  touch "$WORK/close"
  wait "$client_pid"
  rm -f "$WORK/open" "$WORK/close" "$WORK/sending"
  local after=()
  local waited=0
  for at in 3 10 20 30; do
    sleep $((at - waited))
    waited=$at
    after+=("$(rss_mib "$server_pid")")
  done
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  echo "$(cat "$WORK/answered.txt") $held_open $before $connected $peak $open_rss ${after[*]}"
}

load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
results=()
for build in "${BUILDS[@]}"; do
  run_burst "$build" >"$WORK/burst.txt"
  results+=("$(cat "$WORK/burst.txt")")
done

echo "$CONNECTIONS connections made, then each sends one MCP ping of $BODY_BYTES bytes at once, answered and kept" \
  "open, then all closed; budget $BUDGET_MB MiB; $(nproc) cores, load $load_at_start at the start," \
  "$(cut -d' ' -f1-3 /proc/loadavg) at the end"
for i in "${!BUILDS[@]}"; do
  read -r answered others held_open before connected peak open_rss a3 a10 a20 a30 <<<"${results[$i]}"
  name=$([ "$i" = 0 ] && echo "this" || echo "earlier")
  "$PYTHON" - "$name" "$BUDGET_MB" "$answered" "$others" "$held_open" "$before" "$connected" "$peak" "$open_rss" \
    "$a3" "$a10" "$a20" "$a30" <<'PY'
import sys
name, budget, answered, others, held_open, *mib = sys.argv[1:]
before, connected, peak, opened, a3, a10, a20, a30 = map(float, mib)
budget = float(budget)
ratio = (peak - before) / budget
# What each connection held open costs the process, above what it held before
each_kib = (opened - before) * 1024 / max(int(held_open), 1)
print(f"{name}: answered 200 {answered} (others {others}); held open {held_open}; before {before:.1f} MiB;"
      f" every connection made, none sent yet: {connected - before:+.1f} MiB")
print(f"  peak during the burst {peak:.1f} MiB: {peak - before:+.1f} MiB above before, {ratio:.2f}x the budget"
      f" ({'within' if ratio <= 1.5 else 'past'} the 1.5x goal)")
print(f"  open, every answer in: {opened:.1f} MiB ({each_kib:+.2f} KiB a connection above before)")
print(f"  after the close: " + ", ".join(f"{at} {v:.1f} MiB" for at, v in zip(("3 s", "10 s", "20 s", "30 s"), (a3, a10, a20, a30))))
print(f"  30 s after the close, above before: {a30 - before:+.1f} MiB ({'within' if a30 - before <= 16 else 'past'} the 16 MiB goal)")
PY
done
