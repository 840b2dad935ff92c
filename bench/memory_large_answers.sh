#!/usr/bin/env bash
# Peak memory while large answers are made for readers that take them slowly or
# not at all, and whether another key is served meanwhile, on the shipped
# server at a 64 MiB budget (VESK_MEMORY_BUDGET_MB; two client keys, a user
# and the user's token made with its admin commands). Two shapes:
#  - sql: key A's 16 connections each ask /connectors/sql/query for about
#    5 MB of rows and read the answer at 200 to 500 KB/s (asking again after
#    a 503, as its Retry-After says), while key B asks for one row 20 times;
#    needs a PostgreSQL database: VESK_BENCH_DATABASE_URL, else the test one
#    `./dev bench` starts (VESK_TEST_DATABASE_URL); skipped without either;
#  - mcp: 20 connections of key A each send an MCP batch of 20 `tools/list`
#    to /github/mcp and never read the answer, while key B sends 99 `ping`s.
# Each run prints the server's peak resident set above its idle one (read
# every 20 ms, idle once one such answer was made and read) as a multiple of
# the budget, B's longest wait for a 200 (its 503s retried at once) and how
# many of A's answers came whole. The goals: at most 1.3 times the budget,
# B within 2 s. Given a second build (the code from before a change), each
# run is made on both, taking turns. Loopback only; every wait is bounded.
#
#   bench/memory_large_answers.sh [build-dir [earlier-build-dir]]     (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib/builds.bash
source "$ROOT/bench/lib/builds.bash"
RUNS="${VESK_BENCH_RUNS:-3}"
BUDGET_MB=64
DATABASE_URL="${VESK_BENCH_DATABASE_URL:-${VESK_TEST_DATABASE_URL:-}}"
PYTHON=/usr/bin/python3

SHAPES=(mcp)
if [ -n "$DATABASE_URL" ]; then
  SHAPES=(sql mcp)
else
  echo "no PostgreSQL database (VESK_BENCH_DATABASE_URL): the sql shape is skipped" >&2
fi

WORK_PREFIX=vesk-large-answers-bench
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

# shape.py <sql|mcp> <server pid> <port> <key A> <key B> <token> <budget MiB>:
# drives one shape against a warmed-up server and prints one result line.
cat >"$WORK/shape.py" <<'PY'
import json, random, socket, sys, threading, time
shape, pid, port, a_key, b_key, token, budget = sys.argv[1:]
port, budget = int(port), int(budget) << 20
ROWS = json.dumps({"query": "SELECT g, repeat('x', 100) AS pad FROM generate_series(1, 45000) g"})

def resident():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) << 10
    return 0

def request(path, key, body):
    body = body.encode()
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: {key}\r\nAuthorization: Bearer {token}\r\n"
            "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body

def answer_of(sock, rate=None):
    """(status, whole) of one answer, read at `rate` bytes/s when given."""
    sock.settimeout(120)
    began, data = time.monotonic(), b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return 0, False
        data += chunk
    head, _, got = data.partition(b"\r\n\r\n")
    length = next((int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")), 0)
    taken = len(got)
    while taken < length:
        chunk = sock.recv(16384)
        if not chunk:
            break
        taken += len(chunk)
        if rate:
            ahead = taken / rate - (time.monotonic() - began)
            if ahead > 0:
                time.sleep(ahead)
    return int(head.split(b" ")[1]), taken == length

def ask(path, key, body, rate=None):
    sock = socket.create_connection(("127.0.0.1", port))
    try:
        if rate:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.sendall(request(path, key, body))
        return answer_of(sock, rate)
    finally:
        sock.close()

idle = resident()
peak, stop = [idle], threading.Event()
def watch():
    while not stop.is_set():
        peak[0] = max(peak[0], resident())
        time.sleep(0.02)
watcher = threading.Thread(target=watch)
watcher.start()

waits, refused = [], [0]
def key_b(count, path, body):
    for _ in range(count):
        began = time.monotonic()
        while ask(path, b_key, body)[0] != 200 and time.monotonic() - began < 30:
            refused[0] += 1
        waits.append(time.monotonic() - began)
        time.sleep(0.05)

if shape == "sql":
    outcomes, retried = [], [0]
    def reader():
        began = time.monotonic()
        while True:
            status, whole = ask("/connectors/sql/query", a_key, ROWS, rate=random.uniform(200e3, 500e3))
            if status != 503 or time.monotonic() - began > 90:
                break
            retried[0] += 1
            time.sleep(1)
        outcomes.append(status == 200 and whole)
    readers = [threading.Thread(target=reader) for _ in range(16)]
    for t in readers:
        t.start()
    time.sleep(1)
    key_b(20, "/connectors/sql/query", json.dumps({"query": "SELECT 1 AS one"}))
    for t in readers:
        t.join()
    a_side = f"A: {sum(outcomes)} of 16 answers whole, {retried[0]} asked again after a 503"
else:
    batch = json.dumps([{"jsonrpc": "2.0", "id": i, "method": "tools/list"} for i in range(20)])
    ping = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"})
    b = threading.Thread(target=key_b, args=(99, "/github/mcp", ping))
    b.start()
    unread = []
    for _ in range(20):
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.sendall(request("/github/mcp", a_key, batch))
        unread.append(sock)
    b.join()
    for sock in unread:
        sock.close()
    a_side = "A: 20 batch answers left unread"
stop.set()
watcher.join()
print(f"peak {(peak[0] - idle) / budget:.2f}x the budget above idle ({(peak[0] - idle) / 2**20:.1f} MiB over "
      f"{idle / 2**20:.1f} MiB); B: {len(waits)} served, longest wait {max(waits):.2f} s, {refused[0]} answered "
      f"other than 200; {a_side}")
PY

# run_shape <build> <shape>: one run on a server of its own; prints its result line.
run_shape() {
  local build="$1" shape="$2"
  local shipped="$build/vesk-connectors" data="$WORK/data-$RANDOM"
  admin() { env -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" "$shipped" admin "$@" 2>>"$WORK/admin.log" | tail -n1; }
  local key_a key_b user_id token port server_pid
  key_a=$(admin create-client a)
  key_b=$(admin create-client b)
  user_id=$(admin create-user bench-user)
  token=$(admin create-token "$user_id")
  port=$(free_port)
  start_server "$shipped" "$port" VESK_DATA_DIR="$data" VESK_MEMORY_BUDGET_MB="$BUDGET_MB" \
    VESK_SQL_ALLOW_LOOPBACK=1 VESK_LOG_LEVEL=warn
  server_pid=$SERVER_PID
  local url="http://127.0.0.1:$port"
  local as_a=(-H "X-Api-Key: $key_a" -H "Authorization: Bearer $token" -H "Content-Type: application/json"
    -H "Accept: application/json, text/event-stream")
  if [ "$shape" = sql ]; then
    for key in "$key_a" "$key_b"; do
      curl -s -o /dev/null --max-time 30 -X POST -H "X-Api-Key: $key" -H "Authorization: Bearer $token" \
        -H "Content-Type: application/json" \
        -d "{\"auth_type\":\"custom\",\"configuration\":{\"url\":\"$DATABASE_URL\"}}" "$url/connectors/sql/integrations"
    done
    curl -s -o /dev/null --max-time 60 -X POST "${as_a[@]}" \
      -d "{\"query\":\"SELECT g, repeat('x', 100) AS pad FROM generate_series(1, 45000) g\"}" "$url/connectors/sql/query"
  else
    curl -s -o /dev/null --max-time 60 -X POST "${as_a[@]}" \
      -d '[{"jsonrpc":"2.0","id":1,"method":"tools/list"}]' "$url/github/mcp"
  fi
  sleep 3  # the warm-up's memory settles before idle is read
  "$PYTHON" "$WORK/shape.py" "$shape" "$server_pid" "$port" "$key_a" "$key_b" "$token" "$BUDGET_MB"
  stop_server "$server_pid"
}

echo "budget ${BUDGET_MB} MiB; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
take_turns 4
