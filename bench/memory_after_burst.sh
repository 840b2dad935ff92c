#!/usr/bin/env bash
# Whether a burst of connections stays within the memory budget, and whether
# its memory comes back once they close: the shipped server (a client key, a
# user and the user's token made with its admin commands; the connection caps
# raised for the burst; VESK_MEMORY_BUDGET_MB 64 unless set) takes 10 000
# connections, each sending one 60 KiB request, in these shapes:
#  - mcp: every connection is made first (from one loopback address, kept
#    alive), then each sends one keyed MCP `ping` at once and reads its answer;
#  - sql: each connection, from an address of its own (127.x.y.z), sends a
#    keyed POST to /connectors/sql/query as soon as it is made (a statement
#    with one 60 KiB variable, on an SQL integration linked to a PostgreSQL
#    database) and reads its answer, kept alive after it;
#  - keyless: as sql, but an MCP `ping` with a 60 KiB parameter and no key
#    or token: nothing in it can be verified, so all it holds is the
#    unverified callers';
#  - headers: as sql, but a keyed `GET /connectors/github/integration-exists`
#    with 60 KiB of headers (ten of 6 KiB) and no body;
#  - member: as sql, but `select 1` with a 60 KiB member beside it, which
#    the route reads past;
#  - unfinished: as sql, but a keyed MCP `ping` whose head declares a body of
#    64 KiB (65 536 bytes) of which only 65 000 are sent: the connection then
#    stays open, bringing nothing more, its request never whole (those the
#    server has room for; the others are answered 503). It counts as open
#    once the server has answered it or said nothing for
#    VESK_BENCH_UNFINISHED_WAIT seconds (10 unless set) after its bytes went;
#  - kept: as sql, but a keyed MCP `ping` with a 60 KiB parameter: each
#    connection then stays open, idle;
#  - mixed: 5 800 connections, each from an address of its own, all made
#    first, then every one sending at once, of four kinds in an order of their
#    own: 300 keyed SQL statements whose answers (about 2.25 MB of rows each)
#    are left unread past their heads, 500 `GET /openapi.json` left unread
#    alike, 2 000 keyed MCP `ping`s whose heads declare 1 MiB of which 100 KiB
#    come, then nothing, and 3 000 keyless heads of 4 KiB that never end (the
#    last two counted as unfinished ones are; VESK_BENCH_MIXED, as
#    "large:300 head:3000", sets other kinds and counts);
# sql, member and mixed need a database: VESK_BENCH_DATABASE_URL, else the test one
# `./dev bench` starts (VESK_TEST_DATABASE_URL); skipped without either.
# The connections are made by VESK_BENCH_BURST_CLIENTS client processes (8
# unless set), each making its share as fast as it can: one alone makes them
# too slowly for many requests to be in the server at once.
# Then every connection closes. The server's resident set is read before the
# burst, at its peak while the requests are under way (as a multiple of the
# budget above before, and all told), with the connections open once it stops falling after
# the last answer (and what that is per connection the server still holds
# open, above what is left 30 s after they closed), and 3, 10, 20 and 30 s
# after they closed. The goals: a peak within 1.5x the budget; while open, at most 8 KiB
# a connection; 30 s after, within 16 MiB of before.
# Settings of the server pass through from the environment
# (VESK_HTTP_KEEP_ALIVE_SECONDS past the burst's length keeps every
# connection open until the end). VESK_BENCH_SHAPES picks shapes,
# VESK_BENCH_RUNS repeats each. Given a second build (the code from before a
# change), it runs the same burst after this one, taking turns, and both are
# printed, with the load. Loopback only.
#
#   bench/memory_after_burst.sh [build-dir [earlier-build-dir]]     (default build/release)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=bench/lib/builds.bash
source "$ROOT/bench/lib/builds.bash"
CONNECTIONS="${VESK_BENCH_BURST_CONNECTIONS:-10000}"
BODY_BYTES=$((60 * 1024))
RUNS="${VESK_BENCH_RUNS:-1}"
CLIENTS="${VESK_BENCH_BURST_CLIENTS:-8}"
PYTHON=/usr/bin/python3
DATABASE_URL="${VESK_BENCH_DATABASE_URL:-${VESK_TEST_DATABASE_URL:-}}"
SHAPES=(${VESK_BENCH_SHAPES:-mcp sql keyless headers member unfinished kept mixed})
UNFINISHED_WAIT="${VESK_BENCH_UNFINISHED_WAIT:-10}"
if [ -z "$DATABASE_URL" ]; then
  kept=()
  for shape in "${SHAPES[@]}"; do
    case "$shape" in
      sql | member | mixed) echo "no PostgreSQL database (VESK_BENCH_DATABASE_URL): the $shape shape is skipped" >&2 ;;
      *) kept+=("$shape") ;;
    esac
  done
  SHAPES=("${kept[@]}")
fi

# The client holds every connection open at once, as does the server, whose cap
# keeps its last tenth for peers other than this one and is at most nine
# sixteenths of its open-files limit (host/runtime/open_files_split.hpp: the
# rest is for its outbound calls and its own files).
CAP=$((CONNECTIONS * 10 / 9 + 128))
ulimit -n "$((CAP * 16 / 9 + 16))" 2>/dev/null || { echo "cannot open $CONNECTIONS connections (ulimit -n)" >&2; exit 1; }

WORK_PREFIX=vesk-burst-bench
# shellcheck source=bench/lib/servers.bash
source "$ROOT/bench/lib/servers.bash"

# burst.py <shape> <port> <key> <token> <count> <body bytes> <work>: makes
# `count` connections, a few hundred connecting at a time. mcp: all of them
# first, then every one sends its request at once; the others: each from an
# address of its own, sending its request as soon as it is made. Every answer is
# read, so the server holds them all together; the connections stay open
# until the file "close" appears, then all close. Writes "sending" as the
# requests start and "open" once every answer is in; prints the count
# answered 200, then the count of each other status ("none": no answer;
# "held": an unfinished request the server kept open without a word).
cat >"$WORK/burst.py" <<'PY'
import asyncio, collections, json, os, random, sys, time
shape, port, key, token, count, body_bytes, clients, work = sys.argv[1:]
count, body_bytes, clients = int(count), int(body_bytes), int(clients)
unfinished_wait = float(os.environ.get("UNFINISHED_WAIT", "10"))
def make_request(kind):
    """(request bytes, how much of its answer is read): "whole" reads it all, "head" only
    its head, the body left unread for as long as the connection is open; "held" for a
    request never whole (an answer then is a refusal)."""
    method, headers, keyed, read = "POST", "", True, "whole"
    # Of the request, the bytes sent (all unless the kind stops short).
    sent_bytes = None
    if kind in ("mcp", "keyless", "kept"):
        path = "/github/mcp"
        body = {"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": "x" * body_bytes}}
        keyed = kind != "keyless"
    elif kind == "unfinished":
        path = "/github/mcp"
        body = {"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ""}}
        body["params"]["pad"] = "x" * (65536 - len(json.dumps(body)))
        sent_bytes, read = 65000, "held"
    elif kind == "stalled":
        # Declares 1 MiB, sends 100 KiB of it, then nothing.
        path = "/github/mcp"
        body = {"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ""}}
        body["params"]["pad"] = "x" * ((1 << 20) - len(json.dumps(body)))
        sent_bytes, read = 100 * 1024, "held"
    elif kind == "sql":
        path = "/connectors/sql/query"
        body = {"query": "SELECT length(:pad) AS n", "variables": {"pad": "x" * body_bytes}}
    elif kind == "large":
        # About 2.25 MB of rows ({"g":N,"pad":"x…"}, about 121 bytes each), its body left unread.
        path = "/connectors/sql/query"
        body = {"query": "SELECT g, repeat('x', 100) AS pad FROM generate_series(1, 18600) g"}
        read = "head"
    elif kind == "openapi":
        method, path, body, keyed, read = "GET", "/openapi.json", None, False, "head"
    elif kind == "member":
        path = "/connectors/sql/query"
        body = {"query": "select 1", "pad": "x" * body_bytes}
    elif kind == "head":
        # A keyless head of 4 KiB that never ends.
        method, path, body, keyed, read = "GET", "/connectors/github/integration-exists", None, False, "held"
        headers = f"X-Pad: {'x' * 4096}\r\n"
    else:
        method, path, body = "GET", "/connectors/github/integration-exists", None
        headers = "".join(f"X-Pad-{i}: {'x' * (body_bytes // 10)}\r\n" for i in range(10))
    if keyed:
        headers += f"X-Api-Key: {key}\r\nAuthorization: Bearer {token}\r\n"
    if body is not None:
        body = json.dumps(body).encode()
        headers += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    request = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
               f"{headers}\r\n").encode()
    if kind == "head":
        request = request[:-4]
    return request + (body or b"")[:sent_bytes], read

# The mixed shape's connections, of every kind at once, in an order of their own.
# VESK_BENCH_MIXED ("large:300 head:3000") sets other kinds and counts, to read them apart.
MIXED = [(kind, int(n)) for kind, n in (part.split(":") for part in os.environ.get(
    "VESK_BENCH_MIXED", "large:300 openapi:500 stalled:2000 head:3000").split())]
if shape == "mixed":
    # (A small round, as the one before the burst, asks for each kind alike.)
    kinds = ([kind for kind, n in MIXED for _ in range(n)] if count >= sum(n for _, n in MIXED)
             else [kind for kind, _ in MIXED] * max(1, count // len(MIXED)))
    random.Random(1).shuffle(kinds)
    count = len(kinds)
else:
    kinds = [shape] * count
requests = {kind: make_request(kind) for kind in set(kinds)}
# Whether every connection is made before any sends its request.
made_first = shape in ("mcp", "mixed")
statuses = collections.Counter()

def address(i):
    """The i-th caller's own loopback address (the whole of 127/8 is loopback)."""
    return f"127.{1 + i // 62500}.{(i // 250) % 250 + 1}.{i % 250 + 1}"

async def connect(gate, i):
    async with gate:
        try:
            local = None if shape == "mcp" else (address(i), 0)
            return await asyncio.open_connection("127.0.0.1", int(port), local_addr=local)
        except OSError:
            return None

async def ask(reader, writer, kind):
    request, read = requests[kind]
    try:
        writer.write(request)
        await writer.drain()
        if read == "held":
            # The rest of the request never comes: an answer now is a refusal.
            try:
                head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), unfinished_wait)
            except asyncio.TimeoutError:
                statuses["held"] += 1
                return
            statuses[head.split(b"\r\n")[0].split(b" ")[1].decode()] += 1
            return
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 120)
        lines = head.split(b"\r\n")
        if read == "whole":
            length = next((int(l.split(b":")[1]) for l in lines if l.lower().startswith(b"content-length")), 0)
            await asyncio.wait_for(reader.readexactly(length), 120)
        else:
            # The body is left where it is: the client reads nothing more, so the
            # server holds what of it the kernel did not take.
            writer.transport.pause_reading()
        statuses[lines[0].split(b" ")[1].decode()] += 1
    except (OSError, EOFError, asyncio.IncompleteReadError, asyncio.TimeoutError, asyncio.LimitOverrunError, ValueError):
        statuses["none"] += 1

async def connect_and_ask(gate, i):
    connection = await connect(gate, i)
    if connection is not None:
        await ask(*connection, kinds[i])
    return connection

async def main(part):
    """The part-th of `clients` shares of the connections."""
    mine = range(part, count, clients)
    gate = asyncio.Semaphore(256)
    if made_first:
        opened = await asyncio.gather(*(connect(gate, i) for i in mine))
        open(os.path.join(work, f"made-{part}"), "w").close()
        while not os.path.exists(os.path.join(work, "sending")):
            await asyncio.sleep(0.01)
        await asyncio.gather(*(ask(*c, kinds[i]) for i, c in zip(mine, opened) if c is not None))
    else:
        opened = await asyncio.gather(*(connect_and_ask(gate, i) for i in mine))
    connections = [c for c in opened if c is not None]
    statuses["none"] += len(mine) - len(connections)
    with open(os.path.join(work, f"answered-{part}"), "w") as out:
        json.dump(statuses, out)
    open(os.path.join(work, f"open-{part}"), "w").close()
    while not os.path.exists(os.path.join(work, "close")):
        await asyncio.sleep(0.1)
    for _, writer in connections:
        writer.close()

def wait_for_all(name):
    while not all(os.path.exists(os.path.join(work, f"{name}-{part}")) for part in range(clients)):
        time.sleep(0.01)

if not made_first:
    open(os.path.join(work, "sending"), "w").close()
children = []
for part in range(clients):
    pid = os.fork()
    if pid == 0:
        asyncio.run(main(part))
        os._exit(0)
    children.append(pid)
if made_first:
    wait_for_all("made")
    open(os.path.join(work, "sending"), "w").close()
wait_for_all("open")
open(os.path.join(work, "open"), "w").close()
for pid in children:
    os.waitpid(pid, 0)
for part in range(clients):
    with open(os.path.join(work, f"answered-{part}")) as answered:
        statuses.update(json.load(answered))
    for name in ("made", "open", "answered"):
        if os.path.exists(os.path.join(work, f"{name}-{part}")):
            os.remove(os.path.join(work, f"{name}-{part}"))
others = " ".join(f"{s}:{n}" for s, n in sorted(statuses.items()) if s != "200" and n > 0)
print(statuses["200"], others or "-")
PY

rss_mib() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
peak_mib() { awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
BUDGET_MB="${VESK_MEMORY_BUDGET_MB:-64}"
# settled_rss_mib <pid> <most seconds>: the resident set once it fell by less
# than 0.2 MiB over a second (at least 2 s on), or when the time is up.
settled_rss_mib() {
  local pid="$1" most="$2" earlier now waited=0
  earlier=$(rss_mib "$pid")
  while :; do
    sleep 1
    waited=$((waited + 1))
    now=$(rss_mib "$pid")
    if [ "$waited" -ge "$most" ] || { [ "$waited" -ge 2 ] && awk -v a="$earlier" -v b="$now" 'BEGIN {exit !(a - b < 0.2)}'; }; then
      echo "$now"
      return
    fi
    earlier=$now
  done
}

# run_shape <build> <shape>: prints "<answered 200> <other statuses> <held open> <before> <connected> <peak>
# <open> <3 s> <10 s> <20 s> <30 s>" (MiB). The peak is the resident set's highest from before the
# connections are made until every answer is in: the kernel's high-water mark, reset then (clear_refs),
# and the samples taken while the requests are under way, whichever is higher.
run_shape() {
  local shipped="$1/vesk-connectors" shape="$2" data="$WORK/data-$RANDOM"
  local key token port server_pid client_pid before connected open_rss held_open peak sampled
  local KEY TOKEN
  make_caller "$shipped" "$data" burst
  key="$KEY" token="$TOKEN"
  port=$(free_port)
  start_server "$shipped" "$port" -u VESK_LOG_LEVEL VESK_DATA_DIR="$data" VESK_MEMORY_BUDGET_MB="$BUDGET_MB" \
    VESK_HTTP_MAX_CONNECTIONS="$CAP" VESK_HTTP_MAX_CONNECTIONS_PER_PEER="$CAP" VESK_SQL_ALLOW_LOOPBACK=1
  server_pid=$SERVER_PID
  if [ "$shape" = sql ] || [ "$shape" = member ] || [ "$shape" = mixed ]; then
    link_sql "$port" "$key" "$token" "$DATABASE_URL"
  fi
  # One small round first, so what every server holds from its first requests on counts before.
  UNFINISHED_WAIT=2 "$PYTHON" "$WORK/burst.py" "$shape" "$port" "$key" "$token" 8 "$BODY_BYTES" 1 "$WORK" >/dev/null &
  client_pid=$!
  until [ -e "$WORK/open" ]; do sleep 0.1; done
  touch "$WORK/close"; wait "$client_pid"; rm -f "$WORK/open" "$WORK/close" "$WORK/sending"
  sleep 3
  before=$(rss_mib "$server_pid")
  echo 5 >"/proc/$server_pid/clear_refs"
  UNFINISHED_WAIT="$UNFINISHED_WAIT" "$PYTHON" "$WORK/burst.py" "$shape" "$port" "$key" "$token" "$CONNECTIONS" \
    "$BODY_BYTES" "$CLIENTS" "$WORK" >"$WORK/answered.txt" &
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
  # The server's end of each connection still open (its keep-alive time may
  # have closed the first ones before the last were made).
  held_open=$(ss -Htn state established "( sport = :$port )" | wc -l)
  # What the open connections hold, once the allocator has given back what
  # the burst's requests freed (it does so by decay, over a second or so):
  # read when it no longer falls, within 10 s of the last answer.
  open_rss=$(settled_rss_mib "$server_pid" 10)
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
  stop_server "$server_pid"
  local answered others
  read -r answered others <"$WORK/answered.txt"
  "$PYTHON" - "$BUDGET_MB" "$answered" "$others" "$held_open" "$before" "$connected" "$peak" "$open_rss" \
    "${after[@]}" <<'PY'
import sys
budget, answered, others, held_open, *mib = sys.argv[1:]
before, connected, peak, opened, a3, a10, a20, a30 = map(float, mib)
budget = float(budget)
ratio = (peak - before) / budget
# What each connection held open costs the process: what their close gave
# back. Above before, the burst's residue (judged by the goal 30 s after) would
# be shared among them, and weigh on each the more of the burst was refused
# and closed at once.
each_kib = (opened - a30) * 1024 / max(int(held_open), 1)
above_kib = (opened - before) * 1024 / max(int(held_open), 1)
print(f"peak {ratio:.2f}x the budget ({peak - before:+.1f} MiB, {'within' if ratio <= 1.5 else 'past'} 1.5x;"
      f" all told {peak:.1f} MiB, {peak / budget:.2f}x);"
      f" 30 s after {a30 - before:+.1f} MiB ({'within' if a30 - before <= 16 else 'past'} 16 MiB);"
      f" open {each_kib:.2f} KiB a connection ({above_kib:.2f} above before); before {before:.1f} MiB, made {connected - before:+.1f} MiB,"
      f" after 3/10/20 s {a3 - before:+.1f}/{a10 - before:+.1f}/{a20 - before:+.1f} MiB;"
      f" 200: {answered} (others {others}), held open {held_open}")
PY
}

echo "$CONNECTIONS connections, each one request of $BODY_BYTES bytes (mcp: all made, then every keyed ping at" \
  "once; the others each from its own address, sent as it connects), answered and kept open, then all" \
  "closed; budget $BUDGET_MB MiB; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
take_turns 7
echo "load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
