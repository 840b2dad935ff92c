#pragma once
// A loopback service speaking below any HTTP library, for answers a real
// service might send but no library would write: a body that never ends, a
// compressed body that expands without end, a service that never answers.
// Each connection is handed to the test's function on a thread of its own;
// the service counts what it wrote and which connections the client closed.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::fakes {

// `data` as one gzip member, for answers sent with Content-Encoding: gzip.
[[nodiscard]] std::string gzip(std::string_view data);

class RawConnection {
 public:
  // The request's head and its Content-Length body; empty when the client
  // closed first.
  std::string read_request();
  // Writes all of `bytes`; false once the client is gone or the service stops.
  bool send(std::string_view bytes);
  // Waits until the client closes the connection (true) or the service stops.
  bool wait_for_close();

 private:
  friend class RawService;
  struct Shared;
  RawConnection(int socket, Shared& shared) : socket_(socket), shared_(shared) {}
  void note_closed();

  int socket_;
  Shared& shared_;
  bool closed_ = false;
};

class RawService {
 public:
  using Serve = std::function<void(RawConnection&)>;

  // Listening on 127.0.0.1 at a free port when the constructor returns.
  explicit RawService(Serve serve);
  // Ends every connection and joins its thread.
  ~RawService();
  RawService(const RawService&) = delete;
  RawService& operator=(const RawService&) = delete;

  [[nodiscard]] int port() const noexcept;
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base_url() const;

  [[nodiscard]] std::size_t connections() const;
  // Connections the client closed (seen by send or wait_for_close).
  [[nodiscard]] std::size_t closed_by_client() const;
  // Bytes written to every client so far.
  [[nodiscard]] std::size_t bytes_sent() const;
  // True once `count` connections were accepted / closed by the client;
  // false when `timeout` ran out first.
  [[nodiscard]] bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout) const;
  [[nodiscard]] bool wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  std::unique_ptr<RawConnection::Shared> shared_;
};

}  // namespace vesk::fakes
