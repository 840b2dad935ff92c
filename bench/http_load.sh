#!/usr/bin/env bash
# Load benchmark of one plugin route (header conversion, API-key check, record
# validation, answer envelope) on this server, on the same route written with
# FastAPI + pydantic + uvicorn (bench/peer/app.py), and nginx answering the
# same bytes as a static answer (what this machine's loopback can carry).
# Prints requests/s and p99 latency side by side. Loopback only; every run is
# bounded by VESK_BENCH_SECONDS.
#
#   bench/http_load.sh [build-dir]     (default build/release; ./dev bench builds it)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build/release}"
SERVER="$BUILD/bench/bench_http_bench_server"
SECONDS_PER_RUN="${VESK_BENCH_SECONDS:-10}"
CONNECTIONS="${VESK_BENCH_CONNECTIONS:-64}"
WRK_THREADS="${VESK_BENCH_WRK_THREADS:-4}"
PEER_WORKERS="${VESK_BENCH_PEER_WORKERS:-$(nproc)}"
PYTHON=/usr/bin/python3  # Debian's, where python3-fastapi and python3-uvicorn live
KEY="bench-master-key"
PATH_UNDER_TEST="/connectors/bench/items"
BODY='{"name":"lamp","count":25,"tags":["a","b","c"]}'

[ -x "$SERVER" ] || { echo "missing $SERVER: build the bench targets first (./dev bench)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (./dev bench installs it)" >&2; exit 1; }
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$NGINX" ] || { echo "nginx is not installed (./dev bench installs it)" >&2; exit 1; }

WORK="$(mktemp -d /tmp/vesk-http-bench.XXXXXX)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { "$PYTHON" -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1]);s.close()'; }

wait_for_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# One request, to show both sides give the same answer before measuring.
answer_of() {
  "$PYTHON" - "$1" "$KEY" "$BODY" <<'PY'
import json, sys, urllib.request
url, key, body = sys.argv[1:]
req = urllib.request.Request(url, data=body.encode(), method="POST",
                             headers={"Content-Type": "application/json", "X-Api-Key": key, "User-Agent": "wrk"})
with urllib.request.urlopen(req, timeout=10) as r:
    print(r.status, json.dumps(json.loads(r.read()), sort_keys=True))
PY
}

cat >"$WORK/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$BODY'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Api-Key"] = "$KEY"
wrk.headers["User-Agent"] = "wrk"
LUA

# Prints "<requests/s> <p99 in ms> <non-2xx count>" for one measured run.
measure() {
  local url="$1" out="$WORK/wrk.txt"
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d2s -s "$WORK/post.lua" "$url" >/dev/null  # warm-up
  wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$WORK/post.lua" "$url" >"$out"
  "$PYTHON" - "$out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
rps = float(re.search(r"Requests/sec:\s+([0-9.]+)", text).group(1))
value, unit = re.search(r"^\s+99%\s+([0-9.]+)(us|ms|s)\s*$", text, re.M).groups()
p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
errors = re.search(r"Socket errors: (.*)", text)
print(f"{rps:.1f} {p99:.3f} {int(bad.group(1)) if bad else 0}{' socket-errors:' + errors.group(1).replace(' ', '') if errors else ''}")
PY
}

ours_port=$(free_port)
VESK_WHITELISTED_KEYS="$KEY" VESK_DATA_DIR="$WORK/data" VESK_LOG_LEVEL=warn \
  "$SERVER" serve --host 127.0.0.1 --port "$ours_port" >"$WORK/ours.log" 2>&1 &
PIDS+=($!)
peer_port=$(free_port)
VESK_WHITELISTED_KEYS="$KEY" "$PYTHON" -m uvicorn app:app --app-dir "$ROOT/bench/peer" --host 127.0.0.1 \
  --port "$peer_port" --workers "$PEER_WORKERS" --log-level warning --no-access-log >"$WORK/peer.log" 2>&1 &
PIDS+=($!)
wait_for_port "$ours_port"
wait_for_port "$peer_port"

ours_url="http://127.0.0.1:$ours_port$PATH_UNDER_TEST"
peer_url="http://127.0.0.1:$peer_port$PATH_UNDER_TEST"
ours_answer=$(answer_of "$ours_url")
peer_answer=$(answer_of "$peer_url")
echo "answer (vesk-connectors): $ours_answer"
echo "answer (python peer):     $peer_answer"
[ "$ours_answer" = "$peer_answer" ] || { echo "the two servers answer differently; not comparable" >&2; exit 1; }

# nginx answers with our exact body bytes and type, as a static answer.
raw_body=$("$PYTHON" - "$ours_url" "$KEY" "$BODY" <<'PY'
import sys, urllib.request
url, key, body = sys.argv[1:]
req = urllib.request.Request(url, data=body.encode(), method="POST",
                             headers={"Content-Type": "application/json", "X-Api-Key": key, "User-Agent": "wrk"})
with urllib.request.urlopen(req, timeout=10) as r:
    sys.stdout.write(r.read().decode())
PY
)
nginx_port=$(free_port)
mkdir -p "$WORK/nginx"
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
    listen 127.0.0.1:$nginx_port;
    keepalive_requests 1000000;
    location $PATH_UNDER_TEST {
      default_type application/json;
      return 200 '$raw_body';
    }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" >"$WORK/nginx.log" 2>&1 &
PIDS+=($!)
wait_for_port "$nginx_port"
nginx_url="http://127.0.0.1:$nginx_port$PATH_UNDER_TEST"

read -r ours_rps ours_p99 ours_bad <<<"$(measure "$ours_url")"
read -r peer_rps peer_p99 peer_bad <<<"$(measure "$peer_url")"
read -r nginx_rps nginx_p99 nginx_bad <<<"$(measure "$nginx_url")"

echo
echo "POST $PATH_UNDER_TEST: ${CONNECTIONS} connections, ${WRK_THREADS} wrk threads, ${SECONDS_PER_RUN}s per side," \
  "peer with ${PEER_WORKERS} uvicorn workers, nginx with $(nproc) workers, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %14s %14s %10s\n' "" "requests/s" "p99 latency" "non-2xx"
printf '%-18s %14s %11s ms %10s\n' "vesk-connectors" "$ours_rps" "$ours_p99" "$ours_bad"
printf '%-18s %14s %11s ms %10s\n' "python peer" "$peer_rps" "$peer_p99" "$peer_bad"
printf '%-18s %14s %11s ms %10s\n' "nginx (static)" "$nginx_rps" "$nginx_p99" "$nginx_bad"
"$PYTHON" -c "import sys; o,p,n,ol,pl=map(float,sys.argv[1:]); print(f'ours/peer {o/p:.2f}x   ours/nginx {100*o/n:.0f} %   p99 ratio (peer/ours) {pl/ol:.1f}x')" \
  "$ours_rps" "$peer_rps" "$nginx_rps" "$ours_p99" "$peer_p99"
