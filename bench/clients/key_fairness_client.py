#!/usr/bin/env python3
"""The two sides of bench/key_fairness.sh: one key's load on what keys share
(the SQL lane and pools, the requests under way, the connection cap, the
memory budget, the cap's room for newcomers), and key A asking beside it.

    key_fairness_client.py SHAPE PORT SECONDS CONFIG

CONFIG is a JSON file: "a" (key A: key, token), "b" (the other keys' callers:
a list of key, token), "c" (key C's callers, where the shape has them), and
the shape's numbers ("slots", "c_slots", "addresses", "per_user",
"c_per_user", "own_addresses", "networks_per_s", "bodies", "body_mib",
"tries", "table", "sleep", the seconds of the attackers' `pg_sleep`: 20
unless given, "host", the server's address: 127.0.0.1 unless given, and
"answer_wait", the seconds A gives each answer: 10 unless given). SHAPE:
  sql-lane, sql-pools  each of B's callers (a user of key B with a stored
                       connection) keeps "per_user" `select pg_sleep(20)` going,
                       each on a kept-alive connection, the next sent once one
                       is answered; A POSTs `select 1`
  under-way,           "slots" connections of key B's one user, from "addresses"
  under-way-cap        loopback addresses (127.0.2.1 on), each sending
                       `select pg_sleep(20)` again once answered (after the
                       Retry-After of a 503, a second unless it names one;
                       opened again when closed, a second later if it lived less
                       than one), in processes of 4 000; A GETs
                       /connectors/github/integration-exists and POSTs an MCP
                       `tools/list` to /github/mcp in turn
  bodies-N             each key of "b" POSTs "bodies" bodies one after another,
                       each an INSERT through /connectors/sql/query of one row
                       (a tag naming the body, a "body_mib" MiB value) into
                       "table", each tried again after its Retry-After (a second
                       unless it names one) while answered 503, at most "tries"
                       times; there is no caller A
  kept-new-networks    "networks_per_s" keyless connections a second, each from a
                       /24 of its own never used before (127.a.b.1), sending
                       nothing, never opened again; A asks its GET every 0.5 s on
                       one kept-alive connection, opening another only once the
                       server closed it
  kept-new-networks-v6 the same from IPv6 /48s (fd00:0:i::1, bound with
                       IP_FREEBIND: run inside a namespace routing their prefix
                       to its loopback as local), the server at "host"; A asks
                       on a second kept-alive connection every 2 s too
  sql-pools-three,     as sql-lane with key C's callers of "c" keeping
  sql-lane-three       "c_per_user" statements each too, from 2 s on (key C
                       starts once B holds what it can, here and in
                       under-way-three); with "own_addresses" B's caller i
                       from 127.0.2.(i + 1), C's from 127.0.3.(i + 1)
  many-tenants         as sql-lane, caller i of "b" from 127.0.2.(i + 1)
                       ("own_addresses"); A POSTs `select 1` and GETs
                       integration-exists in turn
  under-way-three      as under-way, key C's "c_slots" more from 127.0.3.1 on
  same-address         as under-way, B's slots from 127.0.0.1 as A's; A's GET,
                       `tools/list` in one piece and with its body 0.2 s after
                       its head, in turn
  waiting-N            as under-way, the "slots" spread over the callers of
                       "b"; no caller A: SECONDS of load, then its connections
                       close and the client ends
Elsewhere A asks from 127.0.0.1 (::1 in kept-new-networks-v6) on a new
connection every 0.2 s (one at a time, "answer_wait" for its answer) for SECONDS once B is under way (B's
connections each tried once, then 3 s; kept-new-networks: 10 s, past the
server's head time). Prints "measuring" as A starts, then, for each of A's
ways of asking, a line "caller asked=.. ok=.. busy=.. other=.. none=.. cut=..
lost=.. reopened=.. ok_min_ms=.. ok_median_ms=.. ok_max_ms=.. label=.."
(none: no answer in time, reset or refused; cut: of those, closed before the
time was up; lost: a kept-alive request sent, then its connection closed
before the status line; reopened: kept-alive connections opened again after
the server closed one between requests), a line "refusal label=.. status=..
count=.. text=.." for each distinct answer A got other than 200, and a line
"attackers ..." of what the others spent while A asked: connections opened,
bytes sent and read, requests sent a second, their answers by status and
their requests unanswered by what happened (unconnected, closed_between,
cut, late: keep_asking), and "in_flight", their requests sent and still
waiting for an answer when the load stopped, then a line "attacker_refusal count=.. text=.." for each of the two answers
other than 200 they got most.
The bodies shapes print instead a line "body tag=.. tries=.. status=..
seconds=.. sent=.. text=.." for each body (the bytes sent over its tries; the
last answer other than 200 it met). Loopback only.
"""

import asyncio
import collections
import json
import os
import socket
import sys
import time

SHAPE, PORT, SECONDS, CONFIG = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
with open(CONFIG, encoding="utf-8") as f:
    config = json.load(f)
ANSWER_WAIT = float(config.get("answer_wait", 10))  # A's, for its answer
HOST = config.get("host", "127.0.0.1")  # the server's address
CONNECT_WAIT = 10.0
SLOW_WAIT = 90.0  # a slow statement's answer: past its 20 s and the server's waits
FILL_LIMIT = 120.0  # under-way: past it, slots still not tried once are left to come
CHILD_SLOTS = 4000  # under-way: connections per attacker process
MEASURE_FILE = CONFIG + ".measure"
STOP_FILE = CONFIG + ".stop"


class Spent:
    """What the attackers sent, read and opened, and their answers, counted from when A starts asking."""

    def __init__(self):
        self.measuring = False
        self.opened = self.sent = self.read = self.requests = 0
        self.statuses = collections.Counter()
        self.texts = collections.Counter()  # (status, the start of its text) of answers other than 200
        self.tried = 0  # slots that tried once: the fill
        self.in_flight = 0  # requests sent and not yet answered (nor failed), whenever sent

    def add(self, **counts):
        if self.measuring:
            for name, n in counts.items():
                setattr(self, name, getattr(self, name) + n)

    def answered(self, status, body=b""):
        if self.measuring:
            self.statuses[status] += 1
            if status != 200 and body:
                self.texts[f"{status} {body[:160].decode('utf-8', 'replace')}"] += 1

    def as_dict(self):
        return {"opened": self.opened, "sent": self.sent, "read": self.read, "requests": self.requests,
                "statuses": dict(self.statuses), "texts": dict(self.texts), "in_flight": self.in_flight}


spent = Spent()


def request_bytes(method, path, caller=None, body=None, keep_alive=True):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
    if caller:
        head += f"X-Api-Key: {caller['key']}\r\nAuthorization: Bearer {caller['token']}\r\n"
    if not keep_alive:
        head += "Connection: close\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return (head + "\r\n").encode() + (body or b"")


def sql_request(caller, statement, variables=None, keep_alive=True):
    body = {"query": statement}
    if variables:
        body["variables"] = variables
    return request_bytes("POST", "/connectors/sql/query", caller, json.dumps(body).encode(), keep_alive)


async def read_answer(reader, begun=None):
    """(status, headers, body, bytes read) of one answer; raises on a close before its end. `begun`, a list,
    gets an item once the answer's head is in."""
    head = await reader.readuntil(b"\r\n\r\n")
    if begun is not None:
        begun.append(True)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
    body = b""
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            body += await reader.readexactly(size + 2)
            if size == 0:
                break
    return status, headers, body, len(head) + len(body)


def retry_after(headers):
    try:
        return max(float(headers.get("retry-after", "1")), 0.0)
    except ValueError:
        return 1.0


def closed(reader, writer):
    return reader.at_eof() or reader.exception() is not None or writer.transport.is_closing()


async def open_from(address):
    """A connection to the server from `address` (the loopback's own unless given), given CONNECT_WAIT to be made."""
    return await asyncio.wait_for(
        asyncio.open_connection(HOST, PORT, local_addr=(address, 0) if address else None), CONNECT_WAIT)


IP_FREEBIND = 15  # <linux/in.h>; it holds for an IPv6 socket too


async def open_freebound(address):
    """A connection to the server from an IPv6 `address` no interface holds (the namespace routes its prefix to
    the loopback as local), given CONNECT_WAIT to be made."""
    sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
        sock.setblocking(False)
        sock.bind((address, 0))
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (HOST, PORT)), CONNECT_WAIT)
    except BaseException:
        sock.close()
        raise
    return await asyncio.open_connection(sock=sock)


def close(writer):
    try:
        writer.close()
    except OSError:
        pass


# ---- key A ----

class Asked:
    def __init__(self, label):
        self.label = label
        self.asked = self.ok = self.busy = self.other = self.none = self.cut = self.lost = self.reopened = 0
        self.ok_ms = []
        self.refusals = collections.Counter()

    def answer(self, status, body, began):
        if status == 200:
            self.ok += 1
            self.ok_ms.append((time.monotonic() - began) * 1000)
            return
        if status == 503:
            self.busy += 1
        else:
            self.other += 1
        self.refusals[(status, body[:400].decode("utf-8", "replace").replace("\n", " "))] += 1

    def lines(self):
        median = sorted(self.ok_ms)[len(self.ok_ms) // 2] if self.ok_ms else 0
        longest = max(self.ok_ms) if self.ok_ms else 0
        shortest = min(self.ok_ms) if self.ok_ms else 0
        out = [f"caller asked={self.asked} ok={self.ok} busy={self.busy} other={self.other} none={self.none}"
               f" cut={self.cut} lost={self.lost} reopened={self.reopened} ok_min_ms={shortest:.0f}"
               f" ok_median_ms={median:.0f} ok_max_ms={longest:.0f}"
               f" label={self.label}"]
        for (status, text), n in self.refusals.most_common(4):
            out.append(f"refusal label={self.label} status={status} count={n} text={text}")
        return out


class Split:
    """A request whose body is sent `delay` seconds after its head."""

    def __init__(self, request, delay):
        self.head, _, self.body = request.partition(b"\r\n\r\n")
        self.head += b"\r\n\r\n"
        self.delay = delay


async def send_request(writer, request):
    if isinstance(request, Split):
        writer.write(request.head)
        await writer.drain()
        await asyncio.sleep(request.delay)
        request = request.body
    writer.write(request)
    await writer.drain()


async def ask_once(asked, request):
    """One request of A on a connection of its own."""
    asked.asked += 1
    began = time.monotonic()
    writer = None
    try:
        reader, writer = await open_from(None)
        await send_request(writer, request)
        status, _, body, _ = await asyncio.wait_for(read_answer(reader), ANSWER_WAIT - (time.monotonic() - began))
        asked.answer(status, body, began)
    except asyncio.TimeoutError:
        asked.none += 1
    except (OSError, EOFError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, IndexError):
        asked.none += 1
        asked.cut += 1
    finally:
        if writer is not None:
            close(writer)


async def ask_new_connections(ways):
    """A's requests in turn (label, request), each on a new connection, every 0.2 s, for SECONDS."""
    asked = [Asked(label) for label, _ in ways]
    end = time.monotonic() + SECONDS
    turn = 0
    while time.monotonic() < end:
        began = time.monotonic()
        await ask_once(asked[turn % len(ways)], ways[turn % len(ways)][1])
        turn += 1
        await asyncio.sleep(max(0.0, 0.2 - (time.monotonic() - began)))
    return asked


async def ask_kept_alive(label, request, interval):
    """A's request every `interval` on one kept-alive connection, opening another once the server closed it."""
    asked = Asked(label)
    end = time.monotonic() + SECONDS
    connection = None
    while time.monotonic() < end:
        began = time.monotonic()
        asked.asked += 1
        try:
            if connection is not None and closed(*connection):
                close(connection[1])
                connection = None
                asked.reopened += 1
            if connection is None:
                connection = await open_from(None)
            reader, writer = connection
            writer.write(request)
            await writer.drain()
            status, headers, body, _ = await asyncio.wait_for(read_answer(reader), ANSWER_WAIT)
            asked.answer(status, body, began)
            if headers.get("connection", "").lower() == "close":
                close(writer)
                connection = None
        except asyncio.TimeoutError:
            asked.none += 1
            connection = None
        except (OSError, EOFError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, IndexError):
            asked.none += 1
            asked.cut += 1
            asked.lost += 1
            connection = None
        await asyncio.sleep(max(0.0, interval - (time.monotonic() - began)))
    if connection is not None:
        close(connection[1])
    return [asked]


# ---- the others ----

async def keep_asking(request, address, gate=None, delay=0.0):
    """One attacker slot: `delay` seconds on, sends `request`, reads its answer, and again, for as long as it
    runs. A request that gets no answer is counted by what happened (as Spent.statuses' keys): "unconnected"
    (no connection made: refused, CONNECT_WAIT passed, or no local port), "closed_between" (sent on a
    kept-alive connection after an earlier answer, which the server closed before any of this one's head
    came: it closed the connection between requests as this one crossed), "cut" (else closed or reset before
    its answer's end), "late" (no answer in SLOW_WAIT)."""
    await asyncio.sleep(delay)
    tried = False
    while True:
        opened_at = time.monotonic()
        writer = None
        answers = 0  # on this connection
        begun = []
        sent = False
        try:
            if gate is None:
                reader, writer = await open_from(address)
            else:
                async with gate:
                    reader, writer = await open_from(address)
            spent.add(opened=1)
            while True:
                begun.clear()
                sent = True
                spent.in_flight += 1
                writer.write(request)
                await writer.drain()
                spent.add(sent=len(request), requests=1)
                if not tried:
                    tried = True
                    spent.tried += 1
                status, headers, body, n = await asyncio.wait_for(read_answer(reader, begun), SLOW_WAIT)
                sent = False
                spent.in_flight -= 1
                answers += 1
                spent.add(read=n)
                spent.answered(status, body)
                if status != 200:
                    await asyncio.sleep(retry_after(headers))
                if headers.get("connection", "").lower() == "close" or closed(reader, writer):
                    break
        except (OSError, EOFError, asyncio.IncompleteReadError, asyncio.TimeoutError, asyncio.LimitOverrunError,
                ValueError, IndexError) as e:
            if not sent:
                spent.answered("unconnected")
            else:
                spent.in_flight -= 1
                if isinstance(e, asyncio.TimeoutError):
                    spent.answered("late")
                elif answers > 0 and not begun:
                    spent.answered("closed_between")
                else:
                    spent.answered("cut")
            if not tried:
                tried = True
                spent.tried += 1
        finally:
            if writer is not None:
                close(writer)
        if time.monotonic() - opened_at < 1:
            await asyncio.sleep(1)


async def new_networks(per_second, six=False):
    """Keyless connections from networks never used before (/24s, or with `six` IPv6 /48s fd00:0:i::1 bound
    freely), sending nothing, each held until the server closes it."""
    async def one(i):
        try:
            if six:
                reader, writer = await open_freebound(f"fd00:0:{i % 65536:x}::1")
            else:
                reader, writer = await open_from(f"127.{10 + i // 250 % 240}.{i % 250 + 1}.1")
        except (OSError, asyncio.TimeoutError):
            spent.answered("refused")
            return
        spent.add(opened=1)
        try:
            while await reader.read(4096):
                pass
        except OSError:
            pass
        close(writer)

    began = time.monotonic()
    i = 0
    tasks = set()
    while True:
        due = began + i / per_second
        await asyncio.sleep(max(0.0, due - time.monotonic()))
        task = asyncio.ensure_future(one(i))
        tasks.add(task)
        task.add_done_callback(tasks.discard)
        i += 1


async def measured(ask, fill_seconds):
    """Lets the attackers fill for fill_seconds, then runs A's asking while counting what they spend."""
    await asyncio.sleep(fill_seconds)
    spent.measuring = True
    print("measuring", flush=True)
    began = time.monotonic()
    asked = await ask
    spent.measuring = False
    return asked, time.monotonic() - began


def print_result(asked, seconds, attackers):
    for way in asked:
        print("\n".join(way.lines()))
    statuses = ",".join(f"{s}:{n}" for s, n in sorted(attackers["statuses"].items(), key=str)) or "-"
    print(f"attackers opened_per_s={attackers['opened'] / seconds:.1f} sent_per_s={attackers['sent'] / seconds:.0f}"
          f" read_per_s={attackers['read'] / seconds:.0f} requests_per_s={attackers['requests'] / seconds:.1f}"
          f" statuses={statuses} in_flight={attackers.get('in_flight', 0)}")
    for text, n in collections.Counter(attackers.get("texts", {})).most_common(2):
        print(f"attacker_refusal count={n} text={text}".replace("\n", " "))
    sys.stdout.flush()


A = config.get("a")
SLOW = f"select pg_sleep({config.get('sleep', 20)})"
# Key C starts once key B holds what it can: its work then takes what a bound keeps past B's.
C_AFTER = 2.0
A_GET = ("GET integration-exists", request_bytes("GET", "/connectors/github/integration-exists", A, keep_alive=False))
MCP_LIST = b'{"jsonrpc":"2.0","id":1,"method":"tools/list"}'
A_MCP = ("MCP tools/list", request_bytes("POST", "/github/mcp", A, MCP_LIST, keep_alive=False))
A_SELECT = ("select 1", sql_request(A, "select 1", keep_alive=False))


async def sql_shape():
    """Each caller of "b" keeps "per_user" slow statements going, each of "c" "c_per_user"; with
    "own_addresses" caller i of "b" sends from 127.0.2.(i + 1) and of "c" from 127.0.3.(i + 1), else every
    caller from 127.0.0.1."""
    groups = ((config["b"], config["per_user"], 2, 0), (config.get("c", []), config.get("c_per_user", 0), 3, C_AFTER))
    for group, per_user, net, delay in groups:
        for i, caller in enumerate(group):
            address = f"127.0.{net}.{i + 1}" if config.get("own_addresses") else None
            request = sql_request(caller, SLOW)
            for _ in range(per_user):
                asyncio.ensure_future(keep_asking(request, address, delay=delay))
    ways = [A_SELECT, A_GET] if SHAPE == "many-tenants" else [A_SELECT]
    asked, seconds = await measured(ask_new_connections(ways), 3 + (C_AFTER if config.get("c") else 0))
    print_result(asked, seconds, spent.as_dict())


def slot_plan():
    """(caller, address, seconds before it starts) of each attacker slot of the under-way shapes, in order:
    key B's "slots" (spread over the callers of "b", from "addresses" addresses 127.0.2.1 on, or from
    127.0.0.1 in same-address), then key C's "c_slots" from as many addresses 127.0.3.1 on, C_AFTER on."""
    callers, addresses = config["b"], config.get("addresses", 1)
    plan = []
    for i in range(config["slots"]):
        plan.append((callers[i % len(callers)], None if SHAPE == "same-address" else f"127.0.2.{i % addresses + 1}", 0))
    for i in range(config.get("c_slots", 0)):
        plan.append((config["c"][i % len(config["c"])], f"127.0.3.{i % addresses + 1}", C_AFTER))
    return plan


def under_way_child(first, count, pipe):
    """An attacker process of the under-way shapes: slots first..first+count, reporting its spend on `pipe`."""
    async def run():
        requests = {}
        gate = asyncio.Semaphore(256)  # a burst of SYNs past the listen queue only loses them

        for i, (caller, address, delay) in enumerate(slot_plan()[first:first + count]):
            request = requests.setdefault(caller["token"], sql_request(caller, SLOW))
            asyncio.ensure_future(keep_asking(request, address, gate, delay))
            if i % 200 == 199:
                await asyncio.sleep(0.02)
        began = time.monotonic()
        while spent.tried < count and time.monotonic() - began < FILL_LIMIT:
            await asyncio.sleep(0.1)
        os.write(pipe, b"f")
        while not os.path.exists(MEASURE_FILE):
            await asyncio.sleep(0.05)
        spent.measuring = True
        while not os.path.exists(STOP_FILE):
            await asyncio.sleep(0.05)
        os.write(pipe, json.dumps(spent.as_dict()).encode() + b"\n")
        os._exit(0)
    asyncio.run(run())


async def under_way_shape():
    slots = len(slot_plan())
    children, pipes = [], []
    for first in range(0, slots, CHILD_SLOTS):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            under_way_child(first, min(CHILD_SLOTS, slots - first), w)
        os.close(w)
        children.append(pid)
        pipes.append(r)
    loop = asyncio.get_running_loop()
    began = time.monotonic()
    for r in pipes:  # each child says once each of its slots tried
        await loop.run_in_executor(None, os.read, r, 1)
    fill = time.monotonic() - began
    await asyncio.sleep(3)
    open(MEASURE_FILE, "w").close()
    print("measuring", flush=True)
    began = time.monotonic()
    if SHAPE.startswith("waiting-"):
        asked = []
        await asyncio.sleep(SECONDS)
    elif SHAPE == "same-address":
        asked = await ask_new_connections(
            [A_GET, A_MCP, ("MCP tools/list, body 0.2 s after head", Split(A_MCP[1], 0.2))])
    else:
        asked = await ask_new_connections([A_GET, A_MCP])
    seconds = time.monotonic() - began
    open(STOP_FILE, "w").close()
    total = {"opened": 0, "sent": 0, "read": 0, "requests": 0, "in_flight": 0, "statuses": collections.Counter(),
             "texts": collections.Counter()}
    for r in pipes:
        data = b""
        while not data.endswith(b"\n"):
            data += await loop.run_in_executor(None, os.read, r, 65536)
        part = json.loads(data)
        for name in ("opened", "sent", "read", "requests", "in_flight"):
            total[name] += part[name]
        total["statuses"].update(part["statuses"])
        total["texts"].update(part["texts"])
    for pid in children:
        os.waitpid(pid, 0)
    print(f"fill seconds={fill:.0f}")
    print_result(asked, seconds, total)


async def kept_new_networks_shape():
    six = SHAPE.endswith("-v6")
    asyncio.ensure_future(new_networks(config["networks_per_s"], six))
    request = request_bytes("GET", "/connectors/github/integration-exists", A)
    ways = [ask_kept_alive("kept-alive GET", request, 0.5)]
    if six:
        # A second connection idle past the roster's half second between its requests, as a caller
        # asking less often is.
        ways.append(ask_kept_alive("kept-alive GET every 2 s", request, 2.0))

    async def together():
        return [asked for way in await asyncio.gather(*ways) for asked in way]
    asked, seconds = await measured(together(), 10)
    print_result(asked, seconds, spent.as_dict())


async def send_body(caller, tag, body_bytes):
    """Tries one body until it is answered other than 503 or its tries are spent: (tries, status, seconds,
    bytes sent over its tries, the text of its last answer other than 200)."""
    pad = "x" * body_bytes
    request = sql_request(caller, f"insert into {config['table']} (tag, pad) values (:tag, :pad)",
                          {"tag": tag, "pad": pad}, keep_alive=False)
    del pad
    began = time.monotonic()
    status = "none"
    sent = 0
    text = ""
    for tries in range(1, config["tries"] + 1):
        writer = None
        wait = 1.0
        try:
            reader, writer = await open_from(None)

            async def send():
                writer.write(request)
                await writer.drain()

            sending = asyncio.ensure_future(send())
            try:
                status, headers, answer, _ = await asyncio.wait_for(read_answer(reader), 300)
                wait = retry_after(headers)
                if status != 200:
                    text = answer[:300].decode("utf-8", "replace").replace("\n", " ")
            finally:
                sending.cancel()
                sent += len(request) - writer.transport.get_write_buffer_size()
        except (OSError, EOFError, asyncio.IncompleteReadError, asyncio.TimeoutError, asyncio.LimitOverrunError,
                ValueError, IndexError):
            status = "none"
        finally:
            if writer is not None:
                close(writer)
        if status != 503 and status != "none":
            return tries, status, time.monotonic() - began, sent, text
        await asyncio.sleep(wait)
    return config["tries"], status, time.monotonic() - began, sent, text


async def bodies_shape():
    body_bytes = config["body_mib"] << 20

    async def key_bodies(k, caller):
        out = []
        for b in range(config["bodies"]):
            tag = f"k{k + 1}-b{b + 1}"
            out.append((tag,) + await send_body(caller, tag, body_bytes))
        return out

    began = time.monotonic()
    results = await asyncio.gather(*(key_bodies(k, c) for k, c in enumerate(config["b"])))
    for tag, tries, status, seconds, sent, text in (r for key in results for r in key):
        print(f"body tag={tag} tries={tries} status={status} seconds={seconds:.1f} sent={sent} text={text}")
    print(f"bodies wall={time.monotonic() - began:.1f}")


async def main():
    if SHAPE.startswith("sql-") or SHAPE == "many-tenants":
        await sql_shape()
    elif SHAPE.startswith("under-way") or SHAPE == "same-address" or SHAPE.startswith("waiting-"):
        await under_way_shape()
    elif SHAPE.startswith("kept-new-networks"):
        await kept_new_networks_shape()
    elif SHAPE.startswith("bodies"):
        await bodies_shape()
    else:
        sys.exit(f"unknown shape {SHAPE}")
    # Ends here rather than at asyncio.run's clean-up: a cancel meeting an answer in wait_for can be
    # lost (Python 3.11), leaving an attacker's loop that would never end.
    sys.stdout.flush()
    os._exit(0)


asyncio.run(main())
