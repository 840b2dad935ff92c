#pragma once
// The requester a piece of work is done for: who waits for it and until when
// (not the signed-in user a plugin acts for, which is common::Caller). The
// transport opens a scope for each request it serves; the fan-out carries
// that scope into every item it runs, wherever the item runs, so work many
// calls deep still sees when its requester hangs up or runs out of time and stops
// at its next outside call.

#include "host/runtime/deadline.hpp"
#include "host/runtime/descriptor_count.hpp"
#include "host/runtime/work_stopped.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::host::runtime {

class Requester {
 public:
  using Clock = Deadline::Clock;

  // `gone` answers whether the requester has hung up (empty: never); it must be
  // safe to ask from any thread while the request is served. `request_id`
  // names the request the work is done for in log lines (empty: none).
  // `socket`: the connection of the peer whose leaving `gone` tells, which a
  // long wait watches instead of asking `gone` now and then (-1: none).
  // `socket_slot`: where the descriptor a wait watches it through counts,
  // with the connection's own (unset: nowhere); must be safe to call from
  // any thread while the request is served.
  explicit Requester(std::function<bool()> gone = {}, Deadline deadline = {}, std::string request_id = {},
                     int socket = -1, std::function<DescriptorSlot()> socket_slot = {});

  ~Requester();
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // The requester of one operation, opened at an edge (work_context.hpp):
  // counted as work in flight while it lives, so a stopping process can wait
  // for the operations it cut to end.
  [[nodiscard]] static std::shared_ptr<Requester> operation(std::function<bool()> gone, Deadline deadline,
                                                            std::string request_id, int socket = -1,
                                                            std::function<DescriptorSlot()> socket_slot = {});
  // The requester of a step that must be done whatever became of the work
  // that started it (see detached_step.hpp): it never hangs up and is not cut
  // when the process stops; only its own deadline ends it. Its log lines
  // still name the request that started it.
  [[nodiscard]] static std::shared_ptr<Requester> detached(Deadline deadline, std::string request_id);

  // Hung up, past the deadline, or cut by a stopping process. Once true it
  // stays true.
  [[nodiscard]] bool stopped() const { return stop_reason() != StopReason::none; }
  // none, hung_up, deadline or shutdown.
  [[nodiscard]] StopReason stop_reason() const;
  [[nodiscard]] bool hung_up() const;
  [[nodiscard]] Deadline deadline() const noexcept { return deadline_; }
  // The request this work is done for, as its log lines name it (empty for
  // work no request started). Never changes.
  [[nodiscard]] const std::string& request_id() const noexcept { return request_id_; }
  // The socket of the peer whose leaving this requester's hang-up is (-1:
  // none), for a wait to watch (hang_up_watch.hpp). Never changes.
  [[nodiscard]] int socket() const noexcept { return socket_; }
  // A slot counting one more descriptor of that socket (a wait's watch of
  // it) with the connection's; an empty slot when the count is at its most.
  // Unset when the socket's descriptors are counted nowhere. Never changes.
  [[nodiscard]] const std::function<DescriptorSlot()>& socket_slot() const noexcept { return socket_slot_; }

  // The helpers working for this requester besides its own fiber: a fan-out
  // takes one per helper it starts, and never more than `limit` for the
  // requester across all its fan-outs, nested ones included.
  [[nodiscard]] bool take_helper(std::size_t limit);
  void return_helper();
  [[nodiscard]] std::size_t helpers() const noexcept { return helpers_.load(); }

 private:
  std::function<bool()> gone_;
  Deadline deadline_;
  std::string request_id_;
  int socket_ = -1;
  std::function<DescriptorSlot()> socket_slot_;
  bool detached_ = false;
  bool operation_ = false;
  mutable std::atomic<bool> hung_up_{false};
  std::atomic<std::size_t> helpers_{0};
};

// The process is stopping and its time for work in progress is up: from now
// on every requester but a detached one counts as stopped (StopReason::shutdown),
// so work without a connection to cut (a task run in the process, a worker's
// task) ends at its next outside call or wait and runs its clean-up.
// Waits that sleep until their own events (a wait for room in the memory
// budget) are woken to see it.
void cut_all_work() noexcept;
[[nodiscard]] bool all_work_cut() noexcept;

// The requester of the work running here; null outside any scope. Part of the
// work's context (work_context.hpp), which is what code opens and carries.
[[nodiscard]] std::shared_ptr<Requester> current_requester();

// Makes `requester` the current requester until destroyed (then the previous one).
// The current requester follows the fiber that opened the scope from carrier to
// carrier; scopes end in the reverse order of their start, on the fiber (or
// thread) that started them. Opened only by ContextScope.
class RequesterScope {
 public:
  explicit RequesterScope(std::shared_ptr<Requester> requester);
  ~RequesterScope();
  RequesterScope(const RequesterScope&) = delete;
  RequesterScope& operator=(const RequesterScope&) = delete;

  // The request its requester works for (empty without one); read without
  // taking a hold on the requester, as every log line does.
  [[nodiscard]] std::string request_id() const { return requester_ ? requester_->request_id() : std::string(); }

 private:
  friend std::shared_ptr<Requester> current_requester();

  std::shared_ptr<Requester> requester_;
  RequesterScope* previous_;
};

// The requester hung up, its time ran out, or the process cut it on its way
// down (StopReason::hung_up, deadline, shutdown).
class RequesterStopped : public WorkStopped {
 public:
  using WorkStopped::WorkStopped;
};

// Throws RequesterStopped when the current requester hung up or is past its
// deadline. Called before every outside call of a fan-out or a page walk.
void stop_if_requester_left();
// The RequesterStopped that `requester` ended with.
[[noreturn]] void throw_requester_stopped(const Requester& requester);

// The credential permits held here, by the fan-out item this code runs inside:
// a fan-out nested in it reuses the permit for the items it runs itself instead
// of waiting for another (which could wait on itself).
[[nodiscard]] bool holds_credential_permit(const std::string& key);
class HeldCredentialPermit {
 public:
  explicit HeldCredentialPermit(std::string key);
  ~HeldCredentialPermit();
  HeldCredentialPermit(const HeldCredentialPermit&) = delete;
  HeldCredentialPermit& operator=(const HeldCredentialPermit&) = delete;

 private:
  friend bool holds_credential_permit(const std::string& key);

  std::string key_;
  HeldCredentialPermit* previous_;
};

}  // namespace vesk::host::runtime
