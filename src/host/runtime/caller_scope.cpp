#include "host/runtime/caller_scope.hpp"

#include "host/runtime/fiber.hpp"

#include <algorithm>
#include <cstdint>

namespace vesk::host::runtime {
namespace {

// The state that follows a piece of work: the innermost scope and lane held
// by the running fiber (a thread_local would be read by whichever fiber its
// carrier runs next). Each points to the one it hides, so the slots hold no
// ownership and a fiber's next job starts with none.
FiberSlot& scope_slot() {
  static FiberSlot slot;
  return slot;
}

FiberSlot& lane_slot() {
  static FiberSlot slot;
  return slot;
}

CallerScope* innermost_scope() { return reinterpret_cast<CallerScope*>(scope_slot().get()); }

HeldCredentialLane* innermost_lane() { return reinterpret_cast<HeldCredentialLane*>(lane_slot().get()); }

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

std::shared_ptr<Caller> current_caller() {
  const CallerScope* scope = innermost_scope();
  return scope != nullptr ? scope->caller_ : nullptr;
}

CallerScope::CallerScope(std::shared_ptr<Caller> caller) : caller_(std::move(caller)), previous_(innermost_scope()) {
  scope_slot().set(reinterpret_cast<std::uintptr_t>(this));
}

CallerScope::~CallerScope() { scope_slot().set(reinterpret_cast<std::uintptr_t>(previous_)); }

std::shared_ptr<Caller> caller_within(Caller::Clock::duration within) {
  auto outer = current_caller();
  auto deadline = Caller::Clock::now() + within;
  if (outer && outer->deadline()) deadline = std::min(deadline, *outer->deadline());
  if (!outer) return std::make_shared<Caller>(std::function<bool()>{}, deadline);
  return std::make_shared<Caller>([outer = std::move(outer)] { return outer->hung_up(); }, deadline);
}

void throw_caller_stopped(const Caller& caller) {
  if (caller.hung_up()) throw CallerStopped("The caller closed the connection; the work for it was stopped", 499);
  throw CallerStopped("The request's time ran out before its work was done", 504);
}

void stop_if_caller_left() {
  const auto caller = current_caller();
  if (caller && caller->stopped()) throw_caller_stopped(*caller);
}

bool holds_credential_lane(const std::string& key) {
  for (const HeldCredentialLane* lane = innermost_lane(); lane != nullptr; lane = lane->previous_) {
    if (lane->key_ == key) return true;
  }
  return false;
}

HeldCredentialLane::HeldCredentialLane(std::string key) : key_(std::move(key)), previous_(innermost_lane()) {
  lane_slot().set(reinterpret_cast<std::uintptr_t>(this));
}

HeldCredentialLane::~HeldCredentialLane() { lane_slot().set(reinterpret_cast<std::uintptr_t>(previous_)); }

}  // namespace vesk::host::runtime
