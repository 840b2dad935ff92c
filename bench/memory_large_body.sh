#!/usr/bin/env bash
# Peak memory while one large body goes through the spool to the SQL route, on
# the shipped server at a 128 MiB budget (VESK_MEMORY_BUDGET_MB; a client key,
# a user and the user's token made with its admin commands, an SQL integration
# linked to a PostgreSQL database). One request at a time, each a 30 MiB JSON
# body to /connectors/sql/query, in one of two shapes:
#  - rows: the rows are in the statement's text, an INSERT of about 190 000
#    rows into a table of the bench's own (made and emptied by the warm-up);
#  - variable: a short statement whose one variable is a 30 MiB text.
# The body arrives past VESK_HTTP_BODY_MEMORY_KB, so it waits on disk in the
# spool (a folder of the bench's own) and is read back for its route. Each run
# prints the server's resident set when idle (once a small statement was
# answered and memory settled), its peak while the request ran (read every
# 10 ms, and the kernel's high-water mark, VmHWM, where it rose past its
# earlier one) above idle as a multiple of the budget, the answer's status
# and how long it took. The goal: at most 1.5 times the budget. Given a
# second build (the code from before a change), each run is made on both,
# taking turns. Needs a PostgreSQL database: VESK_BENCH_DATABASE_URL, else the
# test one `./dev bench` starts (VESK_TEST_DATABASE_URL); skipped without
# either. Loopback only; every wait is bounded.
#
#   bench/memory_large_body.sh [build-dir [earlier-build-dir]]     (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib/builds.bash
source "$ROOT/bench/lib/builds.bash"
RUNS="${VESK_BENCH_RUNS:-3}"
BUDGET_MB=128
BODY_MB=30
DATABASE_URL="${VESK_BENCH_DATABASE_URL:-${VESK_TEST_DATABASE_URL:-}}"
PYTHON=/usr/bin/python3
SHAPES=(${VESK_BENCH_SHAPES:-rows variable})

if [ -z "$DATABASE_URL" ]; then
  echo "no PostgreSQL database (VESK_BENCH_DATABASE_URL): the large-body benchmark is skipped" >&2
  exit 0
fi

WORK_PREFIX=vesk-large-body-bench
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

# body.py <shape> <MiB> <file>: writes the body of one shape, of about that size.
cat >"$WORK/body.py" <<'PY'
import json, sys
shape, mib, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
size = mib << 20
if shape == "rows":
    row = "({n}, '" + "x" * 140 + "')"
    rows, length, n = [], 0, 0
    while length < size:
        n += 1
        text = row.format(n=n)
        rows.append(text)
        length += len(text) + 1
    body = {"query": "INSERT INTO vesk_bench_rows (n, pad) VALUES " + ",".join(rows)}
else:
    body = {"query": "SELECT length(:pad) AS n", "variables": {"pad": "x" * size}}
with open(path, "w") as out:
    json.dump(body, out)
PY

# post.py <pid> <port> <key> <token> <body file> <budget MiB>: sends the body,
# watching the server's memory meanwhile, and prints one result line.
cat >"$WORK/post.py" <<'PY'
import socket, sys, threading, time
pid, port, key, token, path, budget = sys.argv[1:]
port, budget = int(port), int(budget) << 20
body = open(path, "rb").read()

def status_kib(field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) << 10
    return 0

idle, hwm_before = status_kib("VmRSS"), status_kib("VmHWM")
peak, stop = [idle], threading.Event()
def watch():
    while not stop.is_set():
        peak[0] = max(peak[0], status_kib("VmRSS"))
        time.sleep(0.01)
watcher = threading.Thread(target=watch)
watcher.start()

began = time.monotonic()
sock = socket.create_connection(("127.0.0.1", port))
sock.settimeout(300)
sock.sendall((f"POST /connectors/sql/query HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: {key}\r\n"
              f"Authorization: Bearer {token}\r\nContent-Type: application/json\r\n"
              f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
data = b""
while b"\r\n\r\n" not in data:
    chunk = sock.recv(65536)
    if not chunk:
        break
    data += chunk
head, _, got = data.partition(b"\r\n\r\n")
length = next((int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")), 0)
while len(got) < length:
    chunk = sock.recv(65536)
    if not chunk:
        break
    got += chunk
took = time.monotonic() - began
sock.close()
time.sleep(0.2)  # the route's last frees
stop.set()
watcher.join()
hwm_after = status_kib("VmHWM")
# The high-water mark since start may stand above idle from start-up itself:
# it counts only where this request raised it.
top = max(peak[0], hwm_after if hwm_after > hwm_before else 0)
status = head.split(b" ")[1].decode() if head else "none"
print(f"idle {idle / 2**20:.1f} MiB; peak {(top - idle) / budget:.2f}x the budget above idle "
      f"({(top - idle) / 2**20:.1f} MiB; sampled {(peak[0] - idle) / 2**20:.1f}); "
      f"after {(status_kib('VmRSS') - idle) / 2**20:+.1f} MiB; answered {status} in {took:.1f} s")
PY

for shape in "${SHAPES[@]}"; do
  "$PYTHON" "$WORK/body.py" "$shape" "$BODY_MB" "$WORK/body-$shape.json"
done

# run_shape <build> <shape>: one run on a server of its own; prints its result line.
run_shape() {
  local build="$1" shape="$2"
  local shipped="$build/vesk-connectors" data="$WORK/data-$RANDOM"
  local key token port server_pid
  local KEY TOKEN
  make_caller "$shipped" "$data" large-body
  key="$KEY" token="$TOKEN"
  port=$(free_port)
  mkdir -p "$data/spool"
  start_server "$shipped" "$port" VESK_DATA_DIR="$data" VESK_SPOOL_DIR="$data/spool" \
    VESK_MEMORY_BUDGET_MB="$BUDGET_MB" VESK_SQL_ALLOW_LOOPBACK=1 VESK_LOG_LEVEL=warn
  server_pid=$SERVER_PID
  local url="http://127.0.0.1:$port"
  local as_key=(-H "X-Api-Key: $key" -H "Authorization: Bearer $token" -H "Content-Type: application/json")
  curl -s -o /dev/null --max-time 30 -X POST "${as_key[@]}" \
    -d "{\"auth_type\":\"custom\",\"configuration\":{\"url\":\"$DATABASE_URL\"}}" "$url/connectors/sql/integrations"
  # The warm-up: the table the rows go to, empty, and a pooled connection.
  for statement in "CREATE TABLE IF NOT EXISTS vesk_bench_rows (n integer, pad text)" "TRUNCATE vesk_bench_rows"; do
    curl -s -o /dev/null --max-time 30 -X POST "${as_key[@]}" -d "{\"query\":\"$statement\"}" "$url/connectors/sql/query"
  done
  sleep 3  # the warm-up's memory settles before idle is read
  "$PYTHON" "$WORK/post.py" "$server_pid" "$port" "$key" "$token" "$WORK/body-$shape.json" "$BUDGET_MB"
  stop_server "$server_pid"
}

echo "budget ${BUDGET_MB} MiB, one ${BODY_MB} MiB body at a time through the spool to /connectors/sql/query;" \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
take_turns 8
