#include "host/queue/caller_scope.hpp"

#include <algorithm>

namespace vesk::host::queue {
namespace {

// The state that follows a piece of work. Kept together here: when work
// stops being tied to one thread, this is what moves with it.
thread_local std::shared_ptr<Caller> t_caller;
thread_local std::vector<std::string> t_held_lanes;

}  // namespace

Caller::Caller(std::function<bool()> gone, std::optional<Clock::time_point> deadline)
    : gone_(std::move(gone)), deadline_(deadline) {}

bool Caller::hung_up() const {
  if (hung_up_.load()) return true;
  if (gone_ && gone_()) {
    hung_up_.store(true);
    return true;
  }
  return false;
}

bool Caller::stopped() const { return (deadline_ && Clock::now() >= *deadline_) || hung_up(); }

bool Caller::take_lane(std::size_t limit) {
  std::size_t lanes = lanes_.load();
  while (lanes < limit) {
    if (lanes_.compare_exchange_weak(lanes, lanes + 1)) return true;
  }
  return false;
}

void Caller::return_lane() { lanes_.fetch_sub(1); }

std::shared_ptr<Caller> current_caller() { return t_caller; }

CallerScope::CallerScope(std::shared_ptr<Caller> caller) : previous_(std::move(t_caller)) {
  t_caller = std::move(caller);
}

CallerScope::~CallerScope() { t_caller = std::move(previous_); }

void stop_if_caller_left() {
  const auto& caller = t_caller;
  if (!caller) return;
  if (caller->hung_up()) throw CallerStopped("The caller closed the connection; the work for it was stopped", 499);
  if (caller->stopped()) throw CallerStopped("The request's time ran out before its work was done", 504);
}

bool holds_credential_lane(const std::string& key) {
  return std::find(t_held_lanes.begin(), t_held_lanes.end(), key) != t_held_lanes.end();
}

HeldCredentialLane::HeldCredentialLane(std::string key) { t_held_lanes.push_back(std::move(key)); }

HeldCredentialLane::~HeldCredentialLane() { t_held_lanes.pop_back(); }

}  // namespace vesk::host::queue
