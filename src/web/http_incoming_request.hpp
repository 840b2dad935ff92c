#pragma once
// The request a connection is reading. Private to the HTTP transport's
// connection files.

#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "web/http_connection.hpp"
#include "web/request_head.hpp"
#include "web/response.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::web::http_transport {

namespace beast = boost::beast;

// The request being read: its bytes as they arrive, its head, its body as
// the head frames it, and what they hold of the memory budget. Socket share
// only, but for what the carrier of a route that owns the connection does:
// it gives back the body's room once the route has run, and, when it starts
// waiting for the next request itself (under the hand-over lock), looks
// whether bytes are buffered and reads into `buffer`.
struct IncomingRequest {
  beast::flat_buffer buffer;  // bytes read and not yet taken
  std::size_t scanned = 0;    // how far `buffer` was looked through for the head's end
  // A byte of the next head is in: the whole head must now arrive within
  // the read time, not the idle one.
  bool head_started = false;
  RequestHead head;  // the head being read; its room passes to the request and back

  bool expect_continue = false;  // the peer waits for "100 Continue" before it sends the body
  bool chunked = false;
  ChunkedDecoder decoder;
  std::uint64_t remaining = 0;  // bytes of a plain body still due
  std::size_t body_limit = 0;   // the server's, or the route's for this caller
  host::runtime::ShedAt limit_at = host::runtime::ShedAt::body_bytes;  // the point whose bound body_limit is
  // The route's look at the head is in (or there is none to wait for), so
  // body_limit is this caller's.
  bool route_limit_known = false;
  // The body's latest piece, in memory: at most the server's body piece
  // (VESK_HTTP_BODY_MEMORY_KB) and one read. A body past it is written to
  // `spooled` as it arrives, so one that stalls or trickles holds its disk
  // bytes and not memory; its route gets it whole (the file, then this).
  std::string body;
  // What of the body went to disk, in order. Moved into the job that writes
  // the next piece, and back once it is written.
  host::runtime::SpoolFile spooled;
  // A piece is being written (`spooled` is the job's meanwhile): what the
  // file holds once it is, and the piece's room, counted with `body`'s. The
  // next piece fills in `body` meanwhile, up to a piece's room; once that
  // is full (or the body complete) reading stops until the write returns
  // (`waits_for_write`), so a body holds at most two pieces and a peer
  // faster than the disk is held back by TCP. Such a peer's pieces take
  // kSpoolPieceBytes from then on (`outpaces_disk`). A peer that stops
  // sending leaves at most kStalledBodyBytes of it here.
  bool writing = false;
  bool waits_for_write = false;
  bool outpaces_disk = false;
  std::uint64_t writing_bytes = 0;
  std::size_t writing_room = 0;
  // The room of the piece last written, for the next; counted with `body`'s.
  std::string spare;
  // A body read is under way, and what a write refused meanwhile: the read
  // is cancelled and answers it when it returns.
  bool reading = false;
  std::unique_ptr<Response> refused_by_write;
  // The read under way waits for the peer's next bytes with no buffer (the
  // peer had sent nothing more), and it was cancelled to look at the body
  // again: a write that returned meanwhile left a piece that may now go to
  // disk.
  bool idle_wait = false;
  bool look_again = false;
  std::size_t drained = 0;  // bytes dropped after an answer that ends the connection

  // The read buffer's room past a head's read: against the connection's
  // address, and against the verified key while a body of its is read.
  host::runtime::Permit room_held;
  // The body, received and handed on, against the request's key's share.
  host::runtime::Permit body_held;

  [[nodiscard]] std::string_view buffered() const {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }
};

}  // namespace vesk::web::http_transport
