#pragma once
// Raw loopback connections for tests and benchmarks that speak to a server
// below any HTTP library (malformed requests, a caller that hangs up
// mid-request).

#include <string_view>

namespace vesk::fakes {

// A socket connected to 127.0.0.1:`port`, which the caller closes; -1 when
// the connection failed.
[[nodiscard]] int connect_loopback(int port);

// Connects to 127.0.0.1:`port` and sends `request`, leaving the answer
// unread; the caller closes the socket. -1 when the connection failed.
[[nodiscard]] int connect_and_send(int port, std::string_view request);

}  // namespace vesk::fakes
