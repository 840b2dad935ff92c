# Sourced by the load benchmarks (bench/*.sh): a work folder removed at exit with
# every process started into PIDS, and loopback ports. Set WORK_PREFIX and
# PYTHON before sourcing.
WORK="$(mktemp -d "/tmp/${WORK_PREFIX}.XXXXXX")"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${VESK_BENCH_KEEP:-}" ] && { cp "$WORK/server.log" "$VESK_BENCH_KEEP" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { "$PYTHON" -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1]);s.close()'; }

# admin_command SHIPPED DATA ARG...: the last line printed by one of the
# shipped server's admin commands on the data folder DATA.
admin_command() {
  local shipped="$1" data="$2"
  shift 2
  env -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" "$shipped" admin "$@" 2>>"$WORK/admin.log" | tail -n1
}

# user_token SHIPPED DATA IDENTIFIER: prints the token of a new user named
# IDENTIFIER, made with the shipped server's admin commands on DATA.
user_token() {
  local user_id
  user_id=$(admin_command "$1" "$2" create-user "$3")
  admin_command "$1" "$2" create-token "$user_id"
}

# make_caller SHIPPED DATA NAME [USER]: with the shipped server's admin
# commands on the data folder DATA, a client key named NAME, a user (USER,
# bench-user unless given) and the user's token; sets KEY and TOKEN (the
# caller declares them local).
make_caller() {
  KEY=$(admin_command "$1" "$2" create-client "$3")
  TOKEN=$(user_token "$1" "$2" "${4:-bench-user}")
}

# link_sql PORT KEY TOKEN URL: the caller's SQL integration on the server at
# loopback PORT, a stored connection to the database at URL; stops the script
# unless the server stored it.
link_sql() {
  local code
  code=$(curl -s -o "$WORK/link_sql.out" -w '%{http_code}' --max-time 30 -X POST -H "X-Api-Key: $2" \
    -H "Authorization: Bearer $3" -H "Content-Type: application/json" \
    -d "{\"auth_type\":\"custom\",\"configuration\":{\"url\":\"$4\"}}" "http://127.0.0.1:$1/connectors/sql/integrations")
  case "$code" in
    2??) ;;
    *) echo "storing an SQL integration was answered $code: $(cat "$WORK/link_sql.out")" >&2; return 1 ;;
  esac
}

# start_server SHIPPED PORT [SETTING...]: the shipped server serving on loopback
# PORT, its log in $WORK/server.log, the SETTINGs given to env before it
# (NAME=VALUE, or -u NAME to leave one out); sets SERVER_PID (in PIDS for the
# clean-up) once the port answers. SERVER_HOST, when set, is the address it
# serves on (127.0.0.1 unless set), and SERVER_IN, when set, the command it
# and the port's check run under (a network namespace's `ip netns exec NAME`).
SERVER_HOST=127.0.0.1
SERVER_IN=()
start_server() {
  local shipped="$1" port="$2"
  shift 2
  # exec: the recorded pid is the server's own (ip netns exec execs it too), so the clean-up ends the server.
  (exec "${SERVER_IN[@]}" env "$@" "$shipped" serve --host "$SERVER_HOST" --port "$port") >"$WORK/server.log" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  wait_for_port "$port"
}

# stop_server PID: ends a server start_server started, and waits for it.
stop_server() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

wait_for_port() {
  for _ in $(seq 1 600); do
    "${SERVER_IN[@]}" bash -c "exec 3<>/dev/tcp/$SERVER_HOST/$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# take_turns WIDTH: runs `run_shape BUILD SHAPE` for each of SHAPES, RUNS times,
# each time for every one of BUILDS in turn (the first is "this" code, the
# others "earlier"), so builds compared meet the same load; prints one line a run.
take_turns() {
  local width="$1" shape run i name
  for shape in "${SHAPES[@]}"; do
    for run in $(seq 1 "$RUNS"); do
      for i in "${!BUILDS[@]}"; do
        name=$([ "$i" = 0 ] && echo "this" || echo "earlier")
        # Not in a subshell: the server it starts is in PIDS for the clean-up.
        run_shape "${BUILDS[$i]}" "$shape" >"$WORK/line.txt"
        printf "%-8s %-${width}s run %d, load %s: %s\n" "$name" "$shape" "$run" "$(cut -d' ' -f1 /proc/loadavg)" \
          "$(cat "$WORK/line.txt")"
      done
    done
  done
}
