#pragma once
// The requester a piece of work is done for: who waits for it and until when
// (not the signed-in user a plugin acts for, which is common::Caller). The
// transport opens a scope for each request it serves; the fan-out carries
// that scope into every item it runs, wherever the item runs, so work many
// calls deep still sees when its caller hangs up or runs out of time and stops
// at its next outside call.

#include "host/errors.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::host::runtime {

class Requester {
 public:
  using Clock = std::chrono::steady_clock;

  // `gone` answers whether the caller has hung up (empty: never); it must be
  // safe to ask from any thread while the request is served.
  explicit Requester(std::function<bool()> gone = {}, std::optional<Clock::time_point> deadline = std::nullopt);

  // Hung up, or past the deadline. Once true it stays true.
  [[nodiscard]] bool stopped() const;
  [[nodiscard]] bool hung_up() const;
  [[nodiscard]] const std::optional<Clock::time_point>& deadline() const noexcept { return deadline_; }

  // The lanes working for this caller besides its own: a fan-out takes one
  // per helper it starts, and never more than `limit` for the caller across
  // all its fan-outs, nested ones included.
  [[nodiscard]] bool take_lane(std::size_t limit);
  void return_lane();
  [[nodiscard]] std::size_t lanes() const noexcept { return lanes_.load(); }

 private:
  std::function<bool()> gone_;
  std::optional<Clock::time_point> deadline_;
  mutable std::atomic<bool> hung_up_{false};
  std::atomic<std::size_t> lanes_{0};
};

// The caller of the work running here; null outside any scope.
[[nodiscard]] std::shared_ptr<Requester> current_requester();

// A caller for the current one's work that must also end `within` from now:
// it hangs up when the current caller does, and its deadline is the earlier
// of the two. Without a current caller, only the deadline binds.
[[nodiscard]] std::shared_ptr<Requester> requester_within(Requester::Clock::duration within);

// The caller of one operation: it hangs up when the current caller does, and
// its deadline is `budget` from now, whatever the current caller's is. The
// web and MCP endpoints and the task runner open every operation's scope with
// it, so an operation given its own time (a code run, a task run inline for a
// caller who waits) is not cut to the time of the request that carries it,
// while the caller's hang-up still ends it at once.
[[nodiscard]] std::shared_ptr<Requester> operation_requester(Requester::Clock::duration budget);

// Makes `caller` the current caller until destroyed (then the previous one).
// The current caller follows the fiber that opened the scope from carrier to
// carrier; scopes end in the reverse order of their start, on the fiber (or
// thread) that started them.
class RequesterScope {
 public:
  explicit RequesterScope(std::shared_ptr<Requester> caller);
  ~RequesterScope();
  RequesterScope(const RequesterScope&) = delete;
  RequesterScope& operator=(const RequesterScope&) = delete;

 private:
  friend std::shared_ptr<Requester> current_requester();

  std::shared_ptr<Requester> caller_;
  RequesterScope* previous_;
};

// The caller hung up (499: nobody reads it) or its time ran out (504).
class RequesterStopped : public VeskException {
 public:
  using VeskException::VeskException;
};

// Throws RequesterStopped when the current caller hung up or is past its
// deadline. Called before every outside call of a fan-out or a page walk.
void stop_if_requester_left();
// The RequesterStopped that `caller` ended with (499 hung up, else 504).
[[noreturn]] void throw_requester_stopped(const Requester& caller);

// The credential lanes held here, by the item this code runs inside: a
// fan-out nested in it reuses the lane for the items it runs itself instead
// of waiting for another (which could wait on itself).
[[nodiscard]] bool holds_credential_lane(const std::string& key);
class HeldCredentialLane {
 public:
  explicit HeldCredentialLane(std::string key);
  ~HeldCredentialLane();
  HeldCredentialLane(const HeldCredentialLane&) = delete;
  HeldCredentialLane& operator=(const HeldCredentialLane&) = delete;

 private:
  friend bool holds_credential_lane(const std::string& key);

  std::string key_;
  HeldCredentialLane* previous_;
};

}  // namespace vesk::host::runtime
