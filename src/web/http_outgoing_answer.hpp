#pragma once
// The answer a connection is writing. Private to the HTTP transport's
// connection files.

#include "host/runtime/memory_budget.hpp"
#include "web/exact_room.hpp"
#include "web/http_answer_writer.hpp"
#include "web/http_connection.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::web::http_transport {

// The answer being written: its head in room kept for the next one, its
// body without copying it beside the head, and what it holds of the memory
// budget. Socket share only, but for the carrier of a route that owns the
// connection: it writes the route's answer in here and sends what the kernel
// takes at once, before the socket share sends the rest.
struct OutgoingAnswer {
  AnswerShape shape;  // how the request's answer is framed: kept alive, HEAD, HTTP version
  std::string head;   // the answer's head, its room kept for the next one
  // The answer's body: made for it, or shared with others.
  std::string owned_body;
  std::shared_ptr<const std::string> shared_body;
  std::string_view body;  // in one of the two
  host::runtime::Permit held;    // the answer, until written, against the request's key's share
  Clock::time_point progress{};  // when the kernel last took answer bytes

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
  }
};

}  // namespace vesk::web::http_transport
