#pragma once
// The request a connection is reading. Private to the HTTP transport's
// connection files.

#include "host/runtime/memory_budget.hpp"
#include "web/head_claim.hpp"
#include "web/http_connection.hpp"
#include "web/request_head.hpp"
#include "web/response.hpp"
#include "web/transfer_pace.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::web::http_transport {

namespace beast = boost::beast;

// A read of the peer's bytes under way, and what happened to the request
// while it waited: a spool write refused (the read is cancelled, and answers
// it when it returns), or one that returned with a piece due while the read
// waited for a stalled peer with no buffer (cancelled to look at the body
// again). Socket share only.
class ReadUnderWay {
 public:
  struct Outcome {
    std::unique_ptr<Response> refused;  // answer this and end
    bool look_again = false;            // cancelled to look at the body again
  };

  // A read begins; `idle`: a wait for the peer's next bytes with no buffer.
  void begin(bool idle) noexcept {
    under_way_ = true;
    idle_ = idle;
  }
  // The read returned: what it is to do first.
  [[nodiscard]] Outcome end() noexcept {
    under_way_ = false;
    idle_ = false;
    return {std::move(refused_), std::exchange(look_again_, false)};
  }
  [[nodiscard]] bool under_way() const noexcept { return under_way_; }
  [[nodiscard]] bool idle() const noexcept { return idle_; }
  // The read under way (the caller cancels it) answers `refusal` when it returns.
  void answer_when_back(Response refusal) { refused_ = std::make_unique<Response>(std::move(refusal)); }
  // The idle read under way (the caller cancels it) looks at the body again.
  void look_again_when_back() noexcept { look_again_ = true; }
  // A new request: nothing is owed to it by a read of the last.
  void forget() noexcept {
    refused_.reset();
    idle_ = false;
    look_again_ = false;
  }

 private:
  bool under_way_ = false;
  bool idle_ = false;
  bool look_again_ = false;
  std::unique_ptr<Response> refused_;
};

// The request being read: its bytes as they arrive, its head, and what they
// hold of the memory budget (its body, framing included, is RequestBody's,
// http_request_body.hpp). Socket share only, but for what the
// carrier of a route that owns the connection does: when it starts waiting
// for the next request itself (under the hand-over lock), it looks whether
// bytes are buffered and reads into `buffer`.
struct IncomingRequest {
  beast::flat_buffer buffer;  // bytes read and not yet taken
  std::size_t scanned = 0;    // how far `buffer` was looked through for the head's end
  BodyPace head_pace;         // the head's, from the first look that found it partly in
  // A byte of the next head is in: the whole head must now arrive within
  // the read time, not the idle one.
  bool head_started = false;
  RequestHead head;  // the head being read; its room passes to the request and back

  std::size_t drained = 0;  // bytes dropped after an answer that ends the connection

  // The read buffer's room past a head's read: against the connection's
  // address, and against the verified key while a body of its is read.
  host::runtime::Permit room_held;
  // The strings of the head being served past a usual head's
  // (kKeptHeadBytes): counted, like the read room, against the connection's
  // address until a key is verified, and refused as it is, from before the
  // head is parsed until the request is done.
  host::runtime::Permit head_held;
  // What a head naming a client key holds past what every connection keeps,
  // up to kClaimedHeadBytes, until the key's check: in place of the two
  // above while it is pending, then given to them (head_claim.hpp).
  HeadClaim claim;
  // The read under way, and what it is to do when it returns.
  ReadUnderWay read;

  [[nodiscard]] std::string_view buffered() const {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }
};

}  // namespace vesk::web::http_transport
