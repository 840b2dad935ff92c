#pragma once
// How a request's body is framed, what bounds it, and whether its peer waits
// to be asked for it. Private to the HTTP transport's connection files.

#include "host/runtime/load_shedding.hpp"
#include "web/request_head.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::web::http_transport {

// A request body's framing as its head gave it (a declared length, or
// chunks), its one limit (the server's until the route's look at the head
// is in, then the tightest this caller is held to) and whether its peer
// waits for "100 Continue". It takes the body's bytes as they arrive and
// says how many it used, how many of them were data, and how the body
// stands. Holds no memory of the body's own: what it decodes goes where it
// is told. Socket share only.
class BodyFraming {
 public:
  // Where the body stands after a take.
  enum class Outcome : std::uint8_t {
    more,                // more is due
    done,                // its last byte is in
    bad,                 // malformed chunked framing: 400
    too_large,           // a chunk would take it past its limit: 413
    trailers_too_large,  // 431
    framing_too_large,   // its framing is out of all proportion to its data: 413
  };
  struct Taken {
    std::size_t used = 0;  // bytes of the input consumed, framing included
    std::size_t data = 0;  // of them, the body's data (what keeps its pace)
    Outcome outcome = Outcome::more;
  };

  // A new request's body as `head` frames it, held to `server_limit` until
  // the route's look at the head says more.
  void begin(const RequestHead& head, std::size_t server_limit);
  // Between requests: no body.
  void reset() noexcept { *this = BodyFraming(); }

  [[nodiscard]] bool chunked() const noexcept { return chunked_; }
  // Bytes of a body of a declared length still due.
  [[nodiscard]] std::uint64_t remaining() const noexcept { return remaining_; }
  // The head declares no body at all.
  [[nodiscard]] bool none() const noexcept { return !chunked_ && remaining_ == 0; }
  // What the body may bring at most, for its pace: a chunked one's limit, or
  // the length still due.
  [[nodiscard]] std::uint64_t most_due() const noexcept { return chunked_ ? limit_ : remaining_; }

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  // The point whose bound limit() is, counted when a body is refused for it.
  [[nodiscard]] host::runtime::ShedAt limit_at() const noexcept { return limit_at_; }
  // Whether a body that already holds `taken` bytes and still declares
  // remaining() is past its limit.
  [[nodiscard]] bool past_limit(std::uint64_t taken) const noexcept { return remaining_ + taken > limit_; }
  // The route's look at the head is in (or there is none to wait for), so
  // limit() is this caller's.
  [[nodiscard]] bool route_limit_known() const noexcept { return route_limit_known_; }
  // The body is held to `limit` at `at`, if that is tighter than its limit now.
  void bound_by(std::size_t limit, host::runtime::ShedAt at) noexcept;
  void route_limit_resolved() noexcept { route_limit_known_ = true; }

  // Whether its peer waits for "100 Continue" before it sends the body; true
  // once only, when it is to be sent.
  [[nodiscard]] bool take_continue() noexcept;

  // Takes what `in` holds of the body, its data appended to `out` (room made
  // for it beforehand: a chunked body's data is no more than its input, a
  // declared one's no more than take_of(in.size())). `on_disk`: what of the
  // body is elsewhere already, counted against its limit; `max_head_bytes`
  // bounds a chunked body's trailers and the floor of its framing.
  [[nodiscard]] Taken take(std::string_view in, std::string& out, std::uint64_t on_disk, std::size_t max_head_bytes);
  // Of `available` bytes, how many a declared body takes.
  [[nodiscard]] std::size_t take_of(std::size_t available) const noexcept;

 private:
  bool chunked_ = false;
  bool expect_continue_ = false;
  bool route_limit_known_ = false;
  host::runtime::ShedAt limit_at_ = host::runtime::ShedAt::body_bytes;
  std::uint64_t remaining_ = 0;
  std::size_t limit_ = 0;
  ChunkedDecoder decoder_;
};

}  // namespace vesk::web::http_transport
