#!/usr/bin/env bash
# Whether the memory of a burst of connections comes back once they close: the
# shipped server (a client key, a user and the user's token made with its admin
# commands; the connection caps raised for one loopback peer) takes 10 000
# kept-alive connections, each sending one MCP `ping` with a 60 KiB body and
# reading its answer; then every connection closes. The server's resident set
# is read before the burst, with the connections open (and what that is per
# connection the server still holds open, above before), and 3, 10, 20 and
# 30 s after they closed. The goals: while open, at most 8 KiB a connection;
# 30 s after, within 16 MiB of before. Settings of the server pass through
# from the environment (VESK_HTTP_KEEP_ALIVE_SECONDS past the burst's length
# keeps every connection open until the end). Given a
# second build (the code from before a change), it runs the same burst after
# this one and both are printed. Loopback only.
#
#   bench/memory_after_burst.sh [build-dir [earlier-build-dir]]     (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILDS=("${1:-$ROOT/build/release}")
[ -n "${2:-}" ] && BUILDS+=("$2")
CONNECTIONS="${VESK_BENCH_BURST_CONNECTIONS:-10000}"
BODY_BYTES=$((60 * 1024))
PYTHON=/usr/bin/python3
MCP_PATH="/github/mcp"

for build in "${BUILDS[@]}"; do
  [ -x "$build/vesk-connectors" ] || { echo "missing $build/vesk-connectors: build the Release tree first (./dev bench)" >&2; exit 1; }
done
# The client holds every connection open at once, as does the server, whose cap
# keeps its last tenth for peers other than this one.
CAP=$((CONNECTIONS * 12 / 10 + 512))
ulimit -n "$((CAP + 1024))" 2>/dev/null || { echo "cannot open $CONNECTIONS connections (ulimit -n)" >&2; exit 1; }

WORK_PREFIX=vesk-burst-bench
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

# Opens the connections (a few threads, each its part), sends each its request
# and reads its answer, keeps them open until the file "close" appears, then
# closes them all. Prints the count answered 200 and writes "open" once all are.
cat >"$WORK/burst.py" <<'PY'
import json, os, socket, sys, threading, time
port, key, token, path, count, body_bytes, work = sys.argv[1:]
count, body_bytes = int(count), int(body_bytes)
body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": "x" * body_bytes}}).encode()
head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        f"Accept: application/json, text/event-stream\r\nX-Api-Key: {key}\r\nAuthorization: Bearer {token}\r\n"
        f"Content-Length: {len(body)}\r\n\r\n").encode()
sockets, answered = [], [0]
lock = threading.Lock()
def answer_of(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk: return 0
        data += chunk
    head_part, rest = data.split(b"\r\n\r\n", 1)
    length = next((int(l.split(b":")[1]) for l in head_part.split(b"\r\n") if l.lower().startswith(b"content-length")), 0)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk: break
        rest += chunk
    return int(head_part.split(b" ")[1])
def part(n):
    mine = []
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", int(port)), timeout=60)
            s.sendall(head + body)
            ok = answer_of(s) == 200
            mine.append(s)
        except OSError:
            ok = False
        with lock:
            answered[0] += ok
    with lock:
        sockets.extend(mine)
threads = [threading.Thread(target=part, args=(count // 8 + (i < count % 8),)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join()
open(os.path.join(work, "open"), "w").close()
while not os.path.exists(os.path.join(work, "close")):
    time.sleep(0.1)
for s in sockets: s.close()
print(answered[0])
PY

rss_mib() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }

# run_burst <build>: prints "<answered> <held open> <before> <open> <3 s> <10 s> <20 s> <30 s>" (MiB).
run_burst() {
  local shipped="$1/vesk-connectors" data="$WORK/data-$RANDOM"
  admin() { env -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" "$shipped" admin "$@" 2>>"$WORK/admin.log" | tail -n1; }
  local key user_id token port server_pid client_pid before open_rss held_open
  key=$(admin create-client burst)
  user_id=$(admin create-user bench-user)
  token=$(admin create-token "$user_id")
  port=$(free_port)
  (exec env -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" VESK_HTTP_MAX_CONNECTIONS="$CAP" \
    VESK_HTTP_MAX_CONNECTIONS_PER_PEER="$CAP" "$shipped" serve --host 127.0.0.1 --port "$port") \
    >"$WORK/server.log" 2>&1 &
  server_pid=$!
  PIDS+=("$server_pid")
  wait_for_port "$port"
  # One small round first, so what every server holds from its first requests on counts before.
  "$PYTHON" "$WORK/burst.py" "$port" "$key" "$token" "$MCP_PATH" 8 "$BODY_BYTES" "$WORK" >/dev/null &
  client_pid=$!
  until [ -e "$WORK/open" ]; do sleep 0.1; done
  touch "$WORK/close"; wait "$client_pid"; rm -f "$WORK/open" "$WORK/close"
  sleep 3
  before=$(rss_mib "$server_pid")
  "$PYTHON" "$WORK/burst.py" "$port" "$key" "$token" "$MCP_PATH" "$CONNECTIONS" "$BODY_BYTES" "$WORK" \
    >"$WORK/answered.txt" &
  client_pid=$!
  PIDS+=("$client_pid")
  until [ -e "$WORK/open" ]; do sleep 0.2; done
  open_rss=$(rss_mib "$server_pid")
  # The server's end of each connection still open (its keep-alive time may
  # have closed the first ones before the last were made).
  held_open=$(ss -Htn state established "( sport = :$port )" | wc -l)
  touch "$WORK/close"
  wait "$client_pid"
  rm -f "$WORK/open" "$WORK/close"
  local after=()
  local waited=0
  for at in 3 10 20 30; do
    sleep $((at - waited))
    waited=$at
    after+=("$(rss_mib "$server_pid")")
  done
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  echo "$(cat "$WORK/answered.txt") $held_open $before $open_rss ${after[*]}"
}

load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"
results=()
for build in "${BUILDS[@]}"; do
  run_burst "$build" >"$WORK/burst.txt"
  results+=("$(cat "$WORK/burst.txt")")
done

echo "$CONNECTIONS connections, each one MCP ping of $BODY_BYTES bytes answered and kept open, then all closed;" \
  "$(nproc) cores, load $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
printf '%-8s %9s %9s %11s %11s %13s %11s %11s %11s %11s %14s\n' "build" "answered" "held open" "before" "open" \
  "open, each" "3 s after" "10 s after" "20 s after" "30 s after" "30 s - before"
for i in "${!BUILDS[@]}"; do
  read -r answered held_open before open_rss a3 a10 a20 a30 <<<"${results[$i]}"
  name=$([ "$i" = 0 ] && echo "this" || echo "earlier")
  "$PYTHON" - "$name" "$answered" "$held_open" "$before" "$open_rss" "$a3" "$a10" "$a20" "$a30" <<'PY'
import sys
name, answered, held_open, *mib = sys.argv[1:]
before, opened, a3, a10, a20, a30 = map(float, mib)
# What each connection held open costs the process, above what it held before.
each_kib = (opened - before) * 1024 / max(int(held_open), 1)
goal = "within" if a30 - before <= 16 else "past"
each_goal = "within" if each_kib <= 8 else "past"
print(f"{name:<8} {answered:>9} {held_open:>9} " + " ".join(f"{v:7.1f} MiB" for v in (before, opened)) +
      f" {each_kib:8.2f} KiB " + " ".join(f"{v:7.1f} MiB" for v in (a3, a10, a20, a30)) +
      f" {a30 - before:+10.1f} MiB ({goal} the 16 MiB goal; open, {each_goal} 8 KiB a connection)")
PY
done
