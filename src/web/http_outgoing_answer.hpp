#pragma once
// The answer a connection is writing. Private to the HTTP transport's
// connection files.

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "web/exact_room.hpp"
#include "web/http_answer_writer.hpp"
#include "web/http_connection.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::web::http_transport {

// The answer being written: its head in room kept for the next one, its
// body without copying it beside the head, and what it holds of the memory
// budget. Of a body the kernel did not take at once, all but a small piece
// waits for its peer in a spool file, sent after what is in memory. Socket
// share only, but for the carrier of a route that owns the connection: it
// writes the route's answer in here, sends what the kernel takes at once and
// spools what it did not, before the socket share sends the rest.
struct OutgoingAnswer {
  AnswerShape shape;  // how the request's answer is framed: kept alive, HEAD, HTTP version
  std::string head;   // the answer's head, its room kept for the next one
  // The answer's body in memory: made for it, or shared with others.
  std::string owned_body;
  std::shared_ptr<const std::string> shared_body;
  std::string_view body;  // in one of the two
  host::runtime::Permit held;  // the answer in memory, until written, against the request's key's share
  // The rest of the body, after `body`, when it waits on disk; how much of
  // it is sent. Its bytes count against the key's share of the spool.
  host::runtime::SpoolFile spooled;
  std::uint64_t spooled_sent = 0;
  // The file's bytes before this were found in memory (or read there on the
  // lane) since the socket last made the answer wait: those are sent from
  // the socket share without a disk wait, the rest asked after first.
  std::uint64_t spooled_ready = 0;

  // The bytes in memory: the head, then the body's.
  [[nodiscard]] std::size_t size() const { return head.size() + body.size(); }
  // What this answer holds of its own: its head's room and a body made for
  // it. A shared body is held once for every request and counted nowhere.
  [[nodiscard]] std::size_t room() const { return head.capacity() + owned_body.capacity(); }

  // The answer is sent, or will never be: its body goes, and it counts
  // against its key no more. Its head's room stays for the next one.
  void let_go() {
    held.release();
    body = {};
    give_back_room(owned_body);
    shared_body.reset();
    spooled = host::runtime::SpoolFile();
    spooled_sent = 0;
    spooled_ready = 0;
  }
};

}  // namespace vesk::web::http_transport
