#pragma once
// A bare TCP client for requests no HTTP library would send (malformed heads,
// broken chunking). Every wait has a deadline.

#include "fakes/hang_guard.hpp"

#include <string>
#include <string_view>

namespace vesk::web::testing {

// The hang guard as closed_by_server() takes it.
inline constexpr int kHangGuardMs = static_cast<int>(vesk::testing::kHangGuard.count());

struct RawAnswer {
  int status = 0;        // 0: no status line arrived
  std::string head;      // status line and header fields
  std::string body;      // everything after the blank line, as received
  std::string error;     // connect or read failure, if any
};

// Sends `bytes` on a new connection to 127.0.0.1:port, half-closes, and reads
// until the server closes or the hang guard (minutes) passes.
[[nodiscard]] RawAnswer raw_exchange(int port, std::string_view bytes);

// One kept-open connection for exchanges that happen in steps; every read
// waits at most until its deadline.
class RawConnection {
 public:
  // Connects to 127.0.0.1:port, from the loopback address `from` when one
  // is given (127.0.0.2, 127.0.1.1: another peer, of another network),
  // with a receive buffer of `receive_buffer` bytes from the start when
  // positive (the window it offers is that small from its first); throws
  // std::runtime_error when refused.
  explicit RawConnection(int port, const char* from = nullptr, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when the server has closed (or reset) the connection.
  bool send(std::string_view bytes);
  // Everything received so far once it contains `text`; empty when the hang guard passes
  // or the server closes first.
  std::string read_until(std::string_view text);
  // Whether the server has closed the connection: waits up to `wait_ms` for
  // the end of the stream, reading (and keeping) whatever comes before it.
  bool closed_by_server(int wait_ms = 0);
  [[nodiscard]] const std::string& received() const noexcept { return received_; }
  // Forgets what was received, for the next exchange on the connection.
  void clear_received() noexcept { received_.clear(); }
  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::string received_;
  bool closed_ = false;
};

// Whether a TCP connection to 127.0.0.1:port is accepted.
[[nodiscard]] bool accepts_connections(int port);

}  // namespace vesk::web::testing
