#pragma once
// The steps where a job on a carrier hands its outcome back to its
// connection in the socket share, and a fault a test can make one of them
// meet there, as running out of memory would. Private to the HTTP
// transport's connection files and their tests.

#include <atomic>
#include <cstdint>

namespace vesk::web::http_transport {

enum class HandedBack : std::uint8_t {
  head_verdict,   // a route's look at the head (take_verdict)
  key_checked,    // the check of the key a claimed head names (claimed_key_checked)
  piece_written,  // a piece of a body written to the spool (body_spooled)
  body_decoded,   // a content-coded body decoded (decoded)
  route_done,     // a route's answer made, sent in part or whole, or its stream ended
  answer_loaded,  // a window of a spooled answer read into the page cache
};

// Called, when set, as each step handed back begins; what it throws, the
// step throws. Only tests set it; a server leaves it null.
inline std::atomic<void (*)(HandedBack)> handed_back_fault{nullptr};

}  // namespace vesk::web::http_transport
