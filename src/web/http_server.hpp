#pragma once
// The socket side: HTTP/1.1 on Boost.Asio, every request handed to one App.
// The sockets have no threads of their own: they are split into socket
// shares, which the executor's idle carriers poll and read whole requests
// from; a route function runs on a carrier, entered only once its request is
// complete, so a waiting, idle or slow connection costs memory, never a thread. The libraries stay
// behind this header so nothing else compiles them.

#include "web/app.hpp"
#include "web/server_settings.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vesk::host::runtime {
class Executor;
}

namespace vesk::web {

class HttpServer {
 public:
  // Routes run on `executor` (the process's one); without one the server
  // builds its own of `settings.threads` threads.
  HttpServer(std::shared_ptr<const App> app, ServerSettings settings,
             std::shared_ptr<host::runtime::Executor> executor = nullptr);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds (port 0: a free port) and serves, accepting on a thread of its own
  // and reading on the executor's carriers; returns the bound port. Throws std::runtime_error when the address cannot be bound.
  [[nodiscard]] int start(const std::string& host, int port);
  // Binds and serves until `stop()`, returning only then.
  void listen(const std::string& host, int port);
  // The bound port, 0 before binding.
  [[nodiscard]] int port() const noexcept;
  // Stops accepting, closes idle connections and those still sending a head,
  // lets requests in progress finish and be answered for at most the
  // settings' shutdown grace, then closes the connections still open and
  // returns how many requests it cut (logged). Safe to call from any thread,
  // more than once (a later call answers 0), and before serving began. A
  // route cut off may still run: destroying the server waits for it, so a
  // process that must end now exits without destroying the server.
  std::size_t stop();

  // What each connection waiting for its next request holds (itself and
  // the room it keeps for the next one), by the connection's own count: for
  // tests and benchmarks. Waits for every socket share to be read, so call
  // it only while serving, from a thread that is no carrier.
  [[nodiscard]] std::vector<std::size_t> kept_between_requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::web
