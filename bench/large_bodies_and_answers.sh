#!/usr/bin/env bash
# Speed of large request bodies and large answers on the shipped server (a
# client key, a user and the user's token made with its admin commands, an SQL
# integration linked to a PostgreSQL database; default settings otherwise),
# wrk at VESK_BENCH_CONNECTIONS connections (64) from VESK_BENCH_WRK_THREADS
# threads (4), one key, in these shapes:
#  - body40k, body100k, body1m: POST /connectors/sql/query with a body of
#    40 KiB, 100 KiB or 1 MiB (one member of that length and no statement, so
#    each is read whole, parsed and answered 422);
#  - answer1m: POST /connectors/sql/query of a select whose answer is about
#    1 MB (8 500 rows of a number and 100 characters).
# Each run starts a server of its own, warms it for 2 s, then measures for
# VESK_BENCH_SECONDS (10): requests a second, the server's CPU time a request
# (user and system, from /proc), and its minor page faults a request; then,
# over 3 s more of the same load, the mmap and munmap calls it makes a request
# (counted at the kernel's syscall tracepoints with `perf stat`, which needs
# root; "-" without it). Given a second build (the code from before a change),
# each run is made on both, taking turns, and the last lines give, for each
# shape, the median of the rounds' ratios of this build's rate to the earlier
# one's with their range, and each figure's median on both. Needs a PostgreSQL
# database: VESK_BENCH_DATABASE_URL, else the test one `./dev bench` starts
# (VESK_TEST_DATABASE_URL); skipped without either. Loopback only; every run
# is bounded in time.
#
#   bench/large_bodies_and_answers.sh [build-dir [earlier-build-dir]]     (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib/builds.bash
source "$ROOT/bench/lib/builds.bash"
RUNS="${VESK_BENCH_RUNS:-5}"
SECONDS_PER_RUN="${VESK_BENCH_SECONDS:-10}"
CONNECTIONS="${VESK_BENCH_CONNECTIONS:-64}"
WRK_THREADS="${VESK_BENCH_WRK_THREADS:-4}"
DATABASE_URL="${VESK_BENCH_DATABASE_URL:-${VESK_TEST_DATABASE_URL:-}}"
PYTHON=/usr/bin/python3
SHAPES=(${VESK_BENCH_SHAPES:-body40k body100k body1m answer1m})
ROWS=8500

if [ -z "$DATABASE_URL" ]; then
  echo "no PostgreSQL database (VESK_BENCH_DATABASE_URL): the large bodies and answers benchmark is skipped" >&2
  exit 0
fi
command -v wrk >/dev/null || { echo "wrk is not installed (./dev bench installs it)" >&2; exit 1; }
PERF=""
if command -v perf >/dev/null && perf stat -e syscalls:sys_enter_mmap -- true >/dev/null 2>&1; then PERF=perf; fi

WORK_PREFIX=vesk-large-transfers-bench
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

for size in 40 100 1024; do
  "$PYTHON" -c 'import json, sys; json.dump({"pad": "x" * (int(sys.argv[1]) * 1024 - 11)}, open(sys.argv[2], "w"))' \
    "$size" "$WORK/body-$size.json"
done
"$PYTHON" -c 'import json, sys; json.dump({"query": sys.argv[1]}, open(sys.argv[2], "w"))' \
  "SELECT n, repeat('x', 100) AS pad FROM generate_series(1, $ROWS) AS n" "$WORK/body-answer.json"

body_of() {
  case "$1" in
    body40k) echo "$WORK/body-40.json" ;;
    body100k) echo "$WORK/body-100.json" ;;
    body1m) echo "$WORK/body-1024.json" ;;
    answer1m) echo "$WORK/body-answer.json" ;;
  esac
}

# wrk_script <body file> <key> <token>: the script of one shape's requests.
wrk_script() {
  cat >"$WORK/shape.lua" <<LUA
local file = io.open("$1", "rb")
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Api-Key"] = "$2"
wrk.headers["Authorization"] = "Bearer $3"
LUA
}

# process_figures <pid>: "<user ticks> <system ticks> <minor faults>" of a process.
process_figures() {
  # The fields after the command's closing parenthesis: minflt is the 10th
  # field of the line, utime the 14th, stime the 15th.
  sed 's/.*) //' "/proc/$1/stat" | awk '{print $12, $13, $8}'
}

# requests_of <wrk output>: how many requests were answered.
requests_of() { awk '/requests in/ {print $1}' "$1"; }

# run_shape <build> <shape>: one run on a server of its own; prints its result line
# and keeps its figures in $WORK/figures.txt.
run_shape() {
  local build="$1" shape="$2"
  local shipped="$build/vesk-connectors" data="$WORK/data-$RANDOM"
  local key token port server_pid
  local KEY TOKEN
  make_caller "$shipped" "$data" large-transfers
  key="$KEY" token="$TOKEN"
  port=$(free_port)
  start_server "$shipped" "$port" VESK_DATA_DIR="$data" VESK_SQL_ALLOW_LOOPBACK=1 VESK_LOG_LEVEL=warn
  server_pid=$SERVER_PID
  local url="http://127.0.0.1:$port"
  curl -s -o /dev/null --max-time 30 -X POST -H "X-Api-Key: $key" -H "Authorization: Bearer $token" \
    -H "Content-Type: application/json" \
    -d "{\"auth_type\":\"custom\",\"configuration\":{\"url\":\"$DATABASE_URL\"}}" "$url/connectors/sql/integrations"
  local body status
  body=$(body_of "$shape")
  status=$(curl -s -o "$WORK/answer.txt" -w '%{http_code}' --max-time 30 -X POST -H "X-Api-Key: $key" \
    -H "Authorization: Bearer $token" -H "Content-Type: application/json" --data-binary "@$body" \
    "$url/connectors/sql/query")
  wrk_script "$body" "$key" "$token"
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s -s "$WORK/shape.lua" "$url/connectors/sql/query" >/dev/null
  local before after
  before=$(process_figures "$server_pid")
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" -s "$WORK/shape.lua" \
    "$url/connectors/sql/query" >"$WORK/wrk.txt"
  after=$(process_figures "$server_pid")
  local mmaps="-" munmaps="-"
  if [ -n "$PERF" ]; then
    wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d3s -s "$WORK/shape.lua" "$url/connectors/sql/query" >"$WORK/wrk-traced.txt" &
    local wrk_pid=$!
    sleep 0.2
    perf stat -x, -e syscalls:sys_enter_mmap,syscalls:sys_enter_munmap -p "$server_pid" -- sleep 2.5 \
      2>"$WORK/perf.txt" >/dev/null || true
    wait "$wrk_pid"
    local traced
    # The traced window is 2.5 s of the 3 s run: its requests, pro rata.
    traced=$(requests_of "$WORK/wrk-traced.txt")
    mmaps=$(awk -F, -v n="$traced" '/sys_enter_mmap/ {printf "%.2f", $1 / (n * 2.5 / 3)}' "$WORK/perf.txt")
    munmaps=$(awk -F, -v n="$traced" '/sys_enter_munmap/ {printf "%.2f", $1 / (n * 2.5 / 3)}' "$WORK/perf.txt")
  fi
  stop_server "$server_pid"
  local requests ticks
  requests=$(requests_of "$WORK/wrk.txt")
  ticks=$(getconf CLK_TCK)
  read -r line < <(
    "$PYTHON" - "$before" "$after" "$requests" "$SECONDS_PER_RUN" "$ticks" "$status" "$(wc -c <"$WORK/answer.txt")" \
      "$mmaps" "$munmaps" <<'PY'
import sys
before, after = [list(map(int, a.split())) for a in sys.argv[1:3]]
requests, seconds, ticks = int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
status, answer_bytes, mmaps, munmaps = sys.argv[6:10]
user, system, faults = [(a - b) for a, b in zip(after, before)]
print(f"{requests / seconds:.1f} req/s; CPU {(user + system) / ticks * 1000 / requests:.3f} ms a request "
      f"(system {system / ticks * 1000 / requests:.3f}); {faults / requests:.1f} minor faults, "
      f"{mmaps} mmap and {munmaps} munmap a request; answered {status}, {answer_bytes} bytes")
PY
  )
  echo "$line"
  echo "$build $shape $line" >>"$WORK/figures.txt"
}

echo "${CONNECTIONS} connections, ${WRK_THREADS} wrk threads, ${SECONDS_PER_RUN}s a run, ${RUNS} rounds;" \
  "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
take_turns 9

"$PYTHON" - "$WORK/figures.txt" "${BUILDS[@]}" <<'PY'
import re, statistics, sys
path, this, *earlier = sys.argv[1:]
figures = {}
number = r"([0-9.]+|-)"
pattern = re.compile(rf"^(\S+) (\S+) {number} req/s; CPU {number} ms a request \(system {number}\); {number} minor faults, "
                     rf"{number} mmap and {number} munmap a request")
for line in open(path):
    m = pattern.match(line)
    if not m:
        continue
    build, shape, *values = m.groups()
    figures.setdefault(shape, {}).setdefault(build, []).append(
        [float(v) if v != "-" else float("nan") for v in values])
def median(rows, i):
    return statistics.median(r[i] for r in rows)
for shape, builds in figures.items():
    mine = builds.get(this, [])
    text = (f"{shape}: this {median(mine, 0):.1f} req/s, CPU {median(mine, 1):.3f} ms, "
            f"{median(mine, 3):.1f} faults, {median(mine, 4):.2f} mmap a request")
    if earlier and earlier[0] in builds:
        theirs = builds[earlier[0]]
        ratios = [a[0] / b[0] for a, b in zip(mine, theirs)]
        text += (f"; earlier {median(theirs, 0):.1f} req/s, CPU {median(theirs, 1):.3f} ms, "
                 f"{median(theirs, 3):.1f} faults, {median(theirs, 4):.2f} mmap a request; "
                 f"this / earlier {statistics.median(ratios):.2f}x ({min(ratios):.2f}-{max(ratios):.2f}), "
                 f"CPU {median(mine, 1) / median(theirs, 1):.2f}x")
    print(text)
PY
