#pragma once
// Settings of the HTTP transport, read once at start-up.

#include <cstddef>
#include <string>

namespace vesk::host {
class ConfigService;
}

namespace vesk::web {

struct ServerSettings {
  // VESK_HTTP_SOCKET_SHARES (formerly VESK_HTTP_IO_THREADS, still read): the
  // socket shares the connections are split into, each read and written by
  // one idle carrier at a time (at most one per two carriers, and the 64 an
  // executor polls); 0 or unset: one per four cores. A connection costs
  // memory, never a thread.
  std::size_t socket_shares = 0;
  // Carriers of a server that builds its own executor (tests, tools);
  // `serve` runs routes on the process's executor (VESK_EXECUTOR_THREADS).
  std::size_t threads = 64;
  // VESK_HTTP_QUEUE_LIMIT: routes that may be under way at once (started on
  // a carrier and not yet returned, each holding its request's memory);
  // beyond it a request waits its turn for a place (the next going to the
  // caller holding fewest), and is answered 503 with Retry-After once its
  // caller has as many waiting, or its wait is out. Default 16384.
  std::size_t queue_limit = 16384;
  // VESK_MAX_BODY_BYTES: largest request body; beyond it the answer is 413.
  // Default 32 MiB.
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  // VESK_MAX_PUBLIC_BODY_BYTES: largest body of a request to a route that
  // takes callers without a key (public routes, the sign-in endpoints), whose
  // callers are not known; beyond it the answer is 413. Default 1 MiB.
  std::size_t max_public_body_bytes = 1024 * 1024;
  // VESK_HTTP_BODY_MEMORY_KB: how much of a request body arriving is kept in
  // memory; past it the body is written to the spool (VESK_SPOOL_DIR) as it
  // arrives, a piece of this size at a time, and its route gets it whole. A
  // body whose peer stops sending goes there as it stands, within this too.
  // Default 64 KiB.
  std::size_t body_memory_bytes = 64 * 1024;
  // VESK_HTTP_MAX_HEADER_COUNT: most header fields one request may carry (431 beyond). Default 100.
  std::size_t max_header_count = 100;
  // VESK_HTTP_MAX_HEADER_BYTES: most bytes of all header names and values
  // together (431 beyond); one line is also capped at 8 KiB. Default 64 KiB.
  std::size_t max_header_bytes = 64 * 1024;
  // VESK_HTTP_READ_TIMEOUT_SECONDS: the whole request head must arrive within
  // this time of its first byte (of the connection, for the first request). Default 10.
  long read_timeout_seconds = 10;
  // VESK_HTTP_BODY_TIMEOUT_SECONDS: a body is judged a window of this time at
  // a time from its head on, each window bringing at least half a KiB a
  // second of it (what came earlier buys no time later), and all of it must
  // arrive within this time and a second for each KiB it may be long (a
  // chunked body's data alone counts, never its framing): a
  // long body that keeps coming at 1 KiB/s or more is never cut, one that
  // stalls or trickles, after however fast a start, is cut within two of
  // these times. Default 60.
  long body_timeout_seconds = 60;
  // VESK_HTTP_WRITE_TIMEOUT_SECONDS: longest time the peer may take none of
  // an answer (or of one chunk of a streamed one): each time it is found to
  // have taken some, the time starts anew, and after a large bunch taken at
  // once (a receive window opening) it is as long as that bunch takes to
  // read at half a KiB a second (256 KiB at most counted), so a slow but
  // steady reader is never cut. Default 30.
  long write_timeout_seconds = 30;
  // VESK_HTTP_KEEP_ALIVE_SECONDS: how long an idle connection stays open. Default 5.
  long keep_alive_seconds = 5;
  // VESK_HTTP_KEEP_ALIVE_MAX_REQUESTS: requests served on one connection before it is closed. Default 1000.
  std::size_t keep_alive_max_requests = 1000;
  // VESK_HTTP_MAX_CONNECTIONS_PER_PEER: open connections one peer address may
  // hold; more are closed at once. Default 1024.
  std::size_t max_connections_per_peer = 1024;
  // VESK_HTTP_MAX_CONNECTIONS: open connections of all peers together. At
  // the cap a new one takes the place of the connection that brings least:
  // one of an address or network that wasted a slot in the last minute
  // (waiting for a request, else behind its pace without the grace), then
  // one waiting for a request (the longest waiting first), then the one
  // furthest behind its pace of all waiting on their peer (a head's or a
  // body's bytes, or an answer's reader, judged by what its peer
  // acknowledged); with none to close it is answered 503 with Retry-After.
  // The same pick makes room below it for a spool file or for memory. The last tenth is kept for new
  // peers (holding none, of a network holding fewer than that tenth), so one
  // peer or network filling the rest cannot lock the others out. 0 or unset:
  // the connections' part of the process's open-files limit
  // (host::runtime::split_open_files: nine sixteenths from 2 048 on), the
  // rest kept for outbound calls and the process's own files; a larger
  // value is lowered to that.
  std::size_t max_connections = 0;
  // VESK_SHUTDOWN_GRACE_SECONDS: once the server is told to stop, how long
  // requests in progress may take to finish; those still running then are
  // cut (their connections closed) and the server stops. Default 30.
  long shutdown_grace_seconds = 30;
  // VESK_TRUSTED_PROXIES: the reverse proxies (addresses and ranges,
  // comma-separated) whose forwarding header names the caller's address for
  // the limits kept per address; their own connections are not held to
  // VESK_HTTP_MAX_CONNECTIONS_PER_PEER. Default: none.
  std::string trusted_proxies;
  // VESK_TRUSTED_PROXY_HEADER: the header those proxies write,
  // "X-Forwarded-For" (default) or "Forwarded".
  std::string trusted_proxy_header;

  // Reads every field; a value out of range (not a positive integer, or
  // below 0 where 0 means the default) throws std::invalid_argument naming
  // the setting.
  [[nodiscard]] static ServerSettings from_config(const host::ConfigService& config);
};

}  // namespace vesk::web
