#pragma once
// Raw loopback connections for tests and benchmarks that speak to a server
// below any HTTP library (malformed requests, a caller that hangs up
// mid-request).

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::fakes {

// A socket connected to 127.0.0.1:`port`, which the caller closes; -1 when
// the connection failed. A positive `receive_buffer` is set before it
// connects, so the window it offers the server is that small from the start
// (a slow reader).
[[nodiscard]] int connect_loopback(int port, int receive_buffer = 0);

// Sends all of `bytes`; false once the server stops taking them (a refused
// caller's connection ends once its body is drained).
bool send_all(int fd, std::string_view bytes);

// Bytes sent over loopback (IPv4) to the server listening on `port` that it
// has not read yet: those still queued by their senders, and those in its
// own sockets' receive queues (/proc/net/tcp). Zero once the server has read
// every byte sent to it; a sender's queue alone empties once the bytes reach
// the server's kernel, megabytes before the server may have taken them.
[[nodiscard]] std::size_t unread_by_server(int port);

// Connects to 127.0.0.1:`port` and sends `request`, leaving the answer
// unread; the caller closes the socket. -1 when the connection failed.
[[nodiscard]] int connect_and_send(int port, std::string_view request);

// Sends a request's head (which asks "Expect: 100-continue"), waits for the
// server's "100 Continue" (sent only once the route's head check let the
// request on), then sends `body`, so the body surely follows the head; gives
// the final answer as read up to its Content-Length, or what came instead (a
// refusal of the head, an answer cut short, "no connection").
[[nodiscard]] std::string post_after_continue(int port, std::string_view head, std::string_view body);

}  // namespace vesk::fakes
