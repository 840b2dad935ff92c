#pragma once
// A raw loopback connection for tests and benchmarks that must hang up on the
// server themselves (a caller that leaves mid-request).

#include <string_view>

namespace vesk::fakes {

// Connects to 127.0.0.1:`port` and sends `request`, leaving the answer
// unread; the caller closes the socket. -1 when the connection failed.
[[nodiscard]] int connect_and_send(int port, std::string_view request);

}  // namespace vesk::fakes
