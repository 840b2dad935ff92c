#pragma once
// The socket side: HTTP/1.1 on cpp-httplib, every request handed to one App.
// The library stays behind this header so nothing else compiles it.

#include "web/app.hpp"
#include "web/server_settings.hpp"

#include <memory>
#include <string>

namespace vesk::web {

class HttpServer {
 public:
  HttpServer(std::shared_ptr<const App> app, ServerSettings settings);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds (port 0: a free port) and serves on a thread of its own; returns the
  // bound port. Throws std::runtime_error when the address cannot be bound.
  [[nodiscard]] int start(const std::string& host, int port);
  // Binds and serves on the calling thread until `stop()`.
  void listen(const std::string& host, int port);
  // The bound port, 0 before binding.
  [[nodiscard]] int port() const noexcept;
  // Stops accepting, lets requests in progress finish, then returns. Idle
  // keep-alive connections are closed within the keep-alive time. Safe to call
  // from any thread, more than once, and before serving began.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::web
