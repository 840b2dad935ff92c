#pragma once
// Orderly shutdown on SIGINT/SIGTERM. The signals are blocked in every thread
// and taken by one waiting thread, so stopping runs as ordinary code (locks,
// joins, logging) instead of inside an asynchronous signal handler.

#include <chrono>
#include <csignal>
#include <optional>

namespace vesk::server {

class ShutdownSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
  // starts afterwards: construct it before any other thread exists. (The
  // allocator's purging threads, which start before main, block every signal
  // themselves.)
  ShutdownSignals();
  // Restores the previous signal mask.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Waits until SIGINT or SIGTERM arrives; answers its number.
  int wait() const;
  // As wait, giving up after `timeout` with no signal.
  [[nodiscard]] std::optional<int> wait_for(std::chrono::milliseconds timeout) const;

 private:
  sigset_t set_{};
  sigset_t previous_{};
};

}  // namespace vesk::server
