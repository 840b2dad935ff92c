#pragma once
// A bare TCP client for requests no HTTP library would send (malformed heads,
// broken chunking). Every wait has a deadline.

#include <string>
#include <string_view>

namespace vesk::web::testing {

struct RawAnswer {
  int status = 0;        // 0: no status line arrived
  std::string head;      // status line and header fields
  std::string body;      // everything after the blank line, as received
  std::string error;     // connect or read failure, if any
};

// Sends `bytes` on a new connection to 127.0.0.1:port, half-closes, and reads
// until the server closes or 10 s pass.
[[nodiscard]] RawAnswer raw_exchange(int port, std::string_view bytes);

// Whether a TCP connection to 127.0.0.1:port is accepted.
[[nodiscard]] bool accepts_connections(int port);

}  // namespace vesk::web::testing
