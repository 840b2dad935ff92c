#!/usr/bin/env bash
# Load benchmark of plain routes, each side against nginx answering the same bytes
# as a static answer (what this machine's loopback can carry; `reuseport`, access log
# off, one worker per core):
#  - the shipped server, `vesk-connectors serve` at its default settings (only its
#    data directory is a fresh one), on a public route (GET
#    /connectors/github/auth-schema) and a keyed one (GET
#    /connectors/github/integration-exists: client key, user token, store look-up);
#  - the shipped server's constant answer of real size (GET /connectors/sql/auth-schema,
#    about 2 KB);
#  - the bench server (bench/http_bench_server.cpp: one plugin route doing header
#    conversion, API-key check, record validation and the answer envelope) and the
#    same route written with FastAPI + pydantic + uvicorn (bench/peer/app.py);
#  - the bench server's constant lists of records of about 2 KB, 20 KB and 200 KB (GET
#    /connectors/bench/answers/{2k,20k,200k}), the same lists kept in its integration
#    store, read through the store's kept answers (at most 5 s) with the list's written
#    answer kept while the store hands out the same record (GET /connectors/bench/stored/{2k,20k,200k}), and read from the store on every
#    request (GET /connectors/bench/stored-every-time/{2k,20k,200k}), against nginx
#    sending the same bytes from a file.
# Prints requests/s and p99 latency per side, then the ratios. Loopback only; every
# run is bounded by VESK_BENCH_SECONDS.
#
#   bench/http_load.sh [build-dir]     (default build/release; ./dev bench builds it)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
SERVER="$BUILD/bench/bench_http_bench_server"
SHIPPED="$BUILD/vesk-connectors"
SECONDS_PER_RUN="${VESK_BENCH_SECONDS:-10}"
CONNECTIONS="${VESK_BENCH_CONNECTIONS:-64}"
WRK_THREADS="${VESK_BENCH_WRK_THREADS:-4}"
PEER_WORKERS="${VESK_BENCH_PEER_WORKERS:-$(nproc)}"
PYTHON=/usr/bin/python3  # Debian's, where python3-fastapi and python3-uvicorn live
KEY="bench-master-key"
BENCH_PATH="/connectors/bench/items"
BODY='{"name":"lamp","count":25,"tags":["a","b","c"]}'
PUBLIC_PATH="/connectors/github/auth-schema"
KEYED_PATH="/connectors/github/integration-exists"
SCHEMA_PATH="/connectors/sql/auth-schema"
SIZES=(2k 20k 200k)

for program in "$SERVER" "$SHIPPED"; do
  [ -x "$program" ] || { echo "missing $program: build the Release tree first (./dev bench)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is not installed (./dev bench installs it)" >&2; exit 1; }
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$NGINX" ] || { echo "nginx is not installed (./dev bench installs it)" >&2; exit 1; }

WORK_PREFIX=vesk-http-bench
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

# answer_of URL METHOD [HEADER...]: "<status> <body>" of one request, the body as sent.
answer_of() {
  "$PYTHON" - "$@" <<'PY'
import sys, urllib.error, urllib.request
url, method, *headers = sys.argv[1:]
body = None
fields = dict(h.split(": ", 1) for h in headers)
if method == "POST":
    body = fields.pop("Body").encode()
req = urllib.request.Request(url, data=body, method=method, headers=fields)
try:
    with urllib.request.urlopen(req, timeout=10) as r:
        sys.stdout.write(f"{r.status} {r.read().decode()}")
except urllib.error.HTTPError as e:
    sys.stdout.write(f"{e.code} {e.read().decode()}")
PY
}

# wrk_script NAME METHOD [HEADER...]: a wrk script sending those headers (and $BODY for POST).
wrk_script() {
  local name="$1" method="$2"
  shift 2
  {
    echo "wrk.method = \"$method\""
    [ "$method" = POST ] && echo "wrk.body = '$BODY'" && echo 'wrk.headers["Content-Type"] = "application/json"'
    for header in "$@"; do echo "wrk.headers[\"${header%%: *}\"] = \"${header#*: }\""; done
  } >"$WORK/$name.lua"
}

# Prints "<requests/s> <p99 in ms> <non-2xx count>" for one measured run.
measure() {
  local url="$1" script="$WORK/$2.lua" out="$WORK/wrk.txt"
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s -s "$script" "$url" >/dev/null  # warm-up
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$script" "$url" >"$out"
  "$PYTHON" - "$out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
value, unit = re.search(r"^\s+99%\s+([0-9.]+)(us|ms|s)\s*$", text, re.M).groups()
p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
errors = re.search(r"Socket errors: (.*)", text)
print(f"{rps:.1f} {p99:.3f} {int(bad.group(1)) if bad else 0}{',socket-errors:' + errors.group(1).replace(' ', '') if errors else ''}")
PY
}

load_at_start="$(cut -d' ' -f1-3 /proc/loadavg)"

# The bench server and its Python peer.
bench_port=$(free_port)
VESK_WHITELISTED_KEYS="$KEY" VESK_DATA_DIR="$WORK/bench-data" VESK_LOG_LEVEL=warn \
  "$SERVER" serve --host 127.0.0.1 --port "$bench_port" >"$WORK/bench.log" 2>&1 &
PIDS+=($!)
peer_port=$(free_port)
VESK_WHITELISTED_KEYS="$KEY" "$PYTHON" -m uvicorn app:app --app-dir "$ROOT/bench/peer" --host 127.0.0.1 \
  --port "$peer_port" --workers "$PEER_WORKERS" --log-level warning --no-access-log >"$WORK/peer.log" 2>&1 &
PIDS+=($!)

# The shipped server as a user runs it: defaults everywhere, a client, a user and
# the user's token made with its own admin commands, as a platform would.
shipped_data="$WORK/shipped-data"
shipped() { env -u VESK_LOG_LEVEL VESK_DATA_DIR="$shipped_data" "$SHIPPED" "$@"; }
client_key=$(shipped admin create-client bench 2>>"$WORK/shipped-admin.log" | tail -n1)
user_id=$(shipped admin create-user bench-user 2>>"$WORK/shipped-admin.log" | tail -n1)
user_token=$(shipped admin create-token "$user_id" 2>>"$WORK/shipped-admin.log" | tail -n1)
shipped_port=$(free_port)
# exec: the recorded pid is the server's own, so the clean-up ends it (a shell
# function run in the background is a subshell, and killing that leaves the
# server it started running).
(exec env -u VESK_LOG_LEVEL VESK_DATA_DIR="$shipped_data" "$SHIPPED" serve --host 127.0.0.1 --port "$shipped_port") \
  >"$WORK/shipped.log" 2>&1 &
PIDS+=($!)

wait_for_port "$bench_port"
wait_for_port "$peer_port"
wait_for_port "$shipped_port"

bench_url="http://127.0.0.1:$bench_port$BENCH_PATH"
peer_url="http://127.0.0.1:$peer_port$BENCH_PATH"
public_url="http://127.0.0.1:$shipped_port$PUBLIC_PATH"
keyed_url="http://127.0.0.1:$shipped_port$KEYED_PATH"
schema_url="http://127.0.0.1:$shipped_port$SCHEMA_PATH"
bench_headers=("X-Api-Key: $KEY" "User-Agent: wrk")
keyed_headers=("X-Api-Key: $client_key" "Authorization: Bearer $user_token")
wrk_script bench POST "${bench_headers[@]}"
wrk_script public GET
wrk_script keyed GET "${keyed_headers[@]}"
wrk_script sized GET "${bench_headers[@]}"

# Each pair answers alike before it is measured.
bench_answer=$(answer_of "$bench_url" POST "${bench_headers[@]}" "Content-Type: application/json" "Body: $BODY")
peer_answer=$(answer_of "$peer_url" POST "${bench_headers[@]}" "Content-Type: application/json" "Body: $BODY")
public_answer=$(answer_of "$public_url" GET)
keyed_answer=$(answer_of "$keyed_url" GET "${keyed_headers[@]}")
schema_answer=$(answer_of "$schema_url" GET)
declare -A sized_answer
for size in "${SIZES[@]}"; do
  sized_answer[$size]=$(answer_of "http://127.0.0.1:$bench_port/connectors/bench/answers/$size" GET "${bench_headers[@]}")
  for kind in stored stored-every-time; do
    stored_answer=$(answer_of "http://127.0.0.1:$bench_port/connectors/bench/$kind/$size" GET "${bench_headers[@]}")
    [ "$stored_answer" = "${sized_answer[$size]}" ] || { echo "the $kind $size answer differs from the constant one" >&2; exit 1; }
  done
done
echo "answer (bench server):  $bench_answer"
echo "answer (python peer):   $peer_answer"
echo "answer (shipped, public): $public_answer"
echo "answer (shipped, keyed):  $keyed_answer"
[ "$bench_answer" = "$peer_answer" ] || { echo "the bench server and its peer answer differently; not comparable" >&2; exit 1; }
for answer in "$bench_answer" "$public_answer" "$keyed_answer" "$schema_answer" "${sized_answer[@]}"; do
  [ "${answer%% *}" = 200 ] || { echo "a route did not answer 200; not comparable" >&2; exit 1; }
done

# nginx answers each route with the same body bytes and type, as a static answer.
nginx_port=$(free_port)
mkdir -p "$WORK/nginx/files"
chmod a+x "$WORK" "$WORK/nginx" "$WORK/nginx/files"  # nginx's workers may run as another user
location() { printf "    location = %s {\n      default_type application/json;\n      return 200 '%s';\n    }\n" "$1" "${2#* }"; }
# file_location PATH ANSWER: the larger answers, sent from a file (sendfile, nginx's own way).
file_location() {
  local file="$WORK/nginx/files/$(echo "$1" | tr / _)"
  printf '%s' "${2#* }" >"$file"
  chmod a+r "$file"
  printf "    location = %s {\n      default_type application/json;\n      alias %s;\n    }\n" "$1" "$file"
}
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx;
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    keepalive_requests 1000000;
$(location "$BENCH_PATH" "$bench_answer")
$(location "$PUBLIC_PATH" "$public_answer")
$(location "$KEYED_PATH" "$keyed_answer")
$(file_location "$SCHEMA_PATH" "$schema_answer")
$(for size in "${SIZES[@]}"; do file_location "/connectors/bench/answers/$size" "${sized_answer[$size]}"; done)
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx.log" 2>&1 &
PIDS+=($!)
wait_for_port "$nginx_port"
nginx_of() { echo "http://127.0.0.1:$nginx_port$1"; }
[ "$(answer_of "$(nginx_of "$PUBLIC_PATH")" GET)" = "$public_answer" ] || { echo "nginx answers differently" >&2; exit 1; }
[ "$(answer_of "$(nginx_of /connectors/bench/answers/200k)" GET)" = "${sized_answer[200k]}" ] || { echo "nginx answers differently" >&2; exit 1; }

read -r bench_rps bench_p99 bench_bad <<<"$(measure "$bench_url" bench)"
read -r peer_rps peer_p99 peer_bad <<<"$(measure "$peer_url" bench)"
read -r nginx_bench_rps nginx_bench_p99 nginx_bench_bad <<<"$(measure "$(nginx_of "$BENCH_PATH")" bench)"
read -r public_rps public_p99 public_bad <<<"$(measure "$public_url" public)"
read -r nginx_public_rps nginx_public_p99 nginx_public_bad <<<"$(measure "$(nginx_of "$PUBLIC_PATH")" public)"
read -r keyed_rps keyed_p99 keyed_bad <<<"$(measure "$keyed_url" keyed)"
read -r nginx_keyed_rps nginx_keyed_p99 nginx_keyed_bad <<<"$(measure "$(nginx_of "$KEYED_PATH")" keyed)"
# The sized answers, each right after its nginx twin: "<label> <ours...> <nginx's...>" per line.
sized_rows=()
read -r schema_rps schema_p99 schema_bad <<<"$(measure "$schema_url" public)"
read -r nginx_schema_rps nginx_schema_p99 nginx_schema_bad <<<"$(measure "$(nginx_of "$SCHEMA_PATH")" public)"
sized_rows+=("shipped,$SCHEMA_PATH,$(( ${#schema_answer} - 4 )) $schema_rps $schema_p99 $schema_bad $nginx_schema_rps $nginx_schema_p99 $nginx_schema_bad")
for size in "${SIZES[@]}"; do
  path="/connectors/bench/answers/$size"
  read -r theirs_rps theirs_p99 theirs_bad <<<"$(measure "$(nginx_of "$path")" sized)"
  # The constant answer and the stored ones, each against the same nginx run.
  for kind in answers stored stored-every-time; do
    ours_path="/connectors/bench/$kind/$size"
    read -r ours_rps ours_p99 ours_bad <<<"$(measure "http://127.0.0.1:$bench_port$ours_path" sized)"
    sized_rows+=("bench,$ours_path,$(( ${#sized_answer[$size]} - 4 )) $ours_rps $ours_p99 $ours_bad $theirs_rps $theirs_p99 $theirs_bad")
  done
done

echo
echo "${CONNECTIONS} connections, ${WRK_THREADS} wrk threads, ${SECONDS_PER_RUN}s per side," \
  "peer with ${PEER_WORKERS} uvicorn workers, nginx with $(nproc) workers, $(nproc) cores," \
  "load $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
printf '%-100s %14s %14s %10s\n' "" "requests/s" "p99 latency" "non-2xx"
row() { printf '%-100s %14s %11s ms %10s\n' "$@"; }
# What a sized row measures, after its path.
what_of() {
  case "$1" in
    */stored/*) echo ", kept <= 5 s, its answer written once while kept" ;;
    */stored-every-time/*) echo ", from the store on every request" ;;
  esac
}
row "bench server, POST $BENCH_PATH" "$bench_rps" "$bench_p99" "$bench_bad"
row "python peer, the same" "$peer_rps" "$peer_p99" "$peer_bad"
row "nginx (static), the same bytes" "$nginx_bench_rps" "$nginx_bench_p99" "$nginx_bench_bad"
row "vesk-connectors serve, GET $PUBLIC_PATH" "$public_rps" "$public_p99" "$public_bad"
row "nginx (static), the same bytes" "$nginx_public_rps" "$nginx_public_p99" "$nginx_public_bad"
row "vesk-connectors serve, GET $KEYED_PATH" "$keyed_rps" "$keyed_p99" "$keyed_bad"
row "nginx (static), the same bytes" "$nginx_keyed_rps" "$nginx_keyed_p99" "$nginx_keyed_bad"
for line in "${sized_rows[@]}"; do
  read -r label rps p99 bad nrps np99 nbad <<<"$line"
  IFS=, read -r side path bytes <<<"$label"
  row "$( [ "$side" = shipped ] && echo "vesk-connectors serve" || echo "bench server"), GET $path ($bytes B$(what_of "$path"))" "$rps" "$p99" "$bad"
  # One nginx run serves as the peer of a constant answer and its stored twins: shown after the last.
  [[ "$path" == */answers/* || "$path" == */stored/* ]] || row "nginx (file), the same bytes" "$nrps" "$np99" "$nbad"
done
"$PYTHON" - "$bench_rps" "$peer_rps" "$nginx_bench_rps" "$bench_p99" "$nginx_bench_p99" "$peer_p99" \
  "$public_rps" "$nginx_public_rps" "$public_p99" "$nginx_public_p99" \
  "$keyed_rps" "$nginx_keyed_rps" "$keyed_p99" "$nginx_keyed_p99" <<'PY'
import sys
b, p, nb, bl, nbl, pl, s, ns, sl, nsl, k, nk, kl, nkl = map(float, sys.argv[1:])
print(f"bench server: {100 * b / nb:.0f} % of nginx, p99 {bl / nbl:.2f}x nginx's; {b / p:.2f}x the python peer, whose p99 is {pl / bl:.1f}x ours")
print(f"shipped server, public route: {100 * s / ns:.0f} % of nginx, p99 {sl / nsl:.2f}x nginx's")
print(f"shipped server, keyed route: {100 * k / nk:.0f} % of nginx, p99 {kl / nkl:.2f}x nginx's")
PY
for line in "${sized_rows[@]}"; do
  read -r label rps p99 bad nrps np99 nbad <<<"$line"
  IFS=, read -r side path bytes <<<"$label"
  "$PYTHON" -c 'import sys; p, b, w, r, n, l, nl = sys.argv[1:]; print(f"{p} ({b} B{w}): {100 * float(r) / float(n):.0f} % of nginx, p99 {float(l) / float(nl):.2f}x nginx'"'"'s")' \
    "$path" "$bytes" "$(what_of "$path")" "$rps" "$nrps" "$p99" "$np99"
done
