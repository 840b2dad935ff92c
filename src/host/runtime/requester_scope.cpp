#include "host/runtime/requester_scope.hpp"

#include "host/runtime/fiber.hpp"
#include "utils/process.hpp"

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

// Every child process started for a piece of work (a conversion, a local
// sandbox run) ends with that work's requester, whoever starts it: lane jobs
// run in their requester's scope, so the thread that starts the child sees it.
[[maybe_unused]] const bool children_run_for_their_requester = [] {
  utils::set_run_for_source([]() -> std::optional<utils::RunFor> {
    auto requester = current_requester();
    if (!requester) return std::nullopt;
    return utils::RunFor{[requester] { return requester->stopped(); },
                         [requester] { throw_requester_stopped(*requester); }};
  });
  return true;
}();

RequesterScope* innermost_scope() { return reinterpret_cast<RequesterScope*>(scope_slot().get()); }

HeldCredentialLane* innermost_lane() { return reinterpret_cast<HeldCredentialLane*>(lane_slot().get()); }

}  // namespace

Requester::Requester(std::function<bool()> gone, std::optional<Clock::time_point> deadline)
    : gone_(std::move(gone)), deadline_(deadline) {}

bool Requester::hung_up() const {
  if (hung_up_.load()) return true;
  if (gone_ && gone_()) {
    hung_up_.store(true);
    return true;
  }
  return false;
}

bool Requester::stopped() const { return (deadline_ && Clock::now() >= *deadline_) || hung_up(); }

bool Requester::take_lane(std::size_t limit) {
  std::size_t lanes = lanes_.load();
  while (lanes < limit) {
    if (lanes_.compare_exchange_weak(lanes, lanes + 1)) return true;
  }
  return false;
}

void Requester::return_lane() { lanes_.fetch_sub(1); }

std::shared_ptr<Requester> current_requester() {
  const RequesterScope* scope = innermost_scope();
  return scope != nullptr ? scope->caller_ : nullptr;
}

RequesterScope::RequesterScope(std::shared_ptr<Requester> caller) : caller_(std::move(caller)), previous_(innermost_scope()) {
  scope_slot().set(reinterpret_cast<std::uintptr_t>(this));
}

RequesterScope::~RequesterScope() { scope_slot().set(reinterpret_cast<std::uintptr_t>(previous_)); }

std::shared_ptr<Requester> requester_within(Requester::Clock::duration within) {
  auto outer = current_requester();
  auto deadline = Requester::Clock::now() + within;
  if (outer && outer->deadline()) deadline = std::min(deadline, *outer->deadline());
  if (!outer) return std::make_shared<Requester>(std::function<bool()>{}, deadline);
  return std::make_shared<Requester>([outer = std::move(outer)] { return outer->hung_up(); }, deadline);
}

std::shared_ptr<Requester> operation_requester(Requester::Clock::duration budget) {
  auto outer = current_requester();
  const auto deadline = Requester::Clock::now() + budget;
  if (!outer) return std::make_shared<Requester>(std::function<bool()>{}, deadline);
  return std::make_shared<Requester>([outer = std::move(outer)] { return outer->hung_up(); }, deadline);
}

void throw_requester_stopped(const Requester& caller) {
  if (caller.hung_up()) throw RequesterStopped("The caller closed the connection; the work for it was stopped", 499);
  throw RequesterStopped("The request's time ran out before its work was done", 504);
}

void stop_if_requester_left() {
  const auto caller = current_requester();
  if (caller && caller->stopped()) throw_requester_stopped(*caller);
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
