#include "host/runtime/fair_queue.hpp"

#include "host/logging.hpp"
#include "host/runtime/fair_share.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_stopped.hpp"

#include <algorithm>
#include <mutex>
#include <tuple>

namespace vesk::host::runtime {
namespace {

// How often a waiter looks whether its requester hung up (its deadline is
// waited for exactly).
constexpr std::chrono::milliseconds kLookForHangUpEvery{200};

}  // namespace

struct FairQueue::Waiter {
  MemoryOwner owner;
  std::uint64_t arrival = 0;
  Condition turn;
  bool granted = false;
  bool from_reserve = false;
};

FairQueue::Unit& FairQueue::Unit::operator=(Unit&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::exchange(other.queue_, nullptr);
    owner_ = other.owner_;
    from_reserve_ = other.from_reserve_;
  }
  return *this;
}

void FairQueue::Unit::release() noexcept {
  if (queue_ != nullptr) std::exchange(queue_, nullptr)->give_back(owner_, from_reserve_);
}

FairQueue::FairQueue(Spec spec)
    : spec_(std::move(spec)),
      point_(shedding_point(spec_.point)),
      capacity_(std::max<std::size_t>(spec_.capacity, 1)),
      reserve_(reserve_of(capacity_)),
      held_by_key_(FairShare::kOwnerBuckets, 0),
      reserve_by_key_(FairShare::kOwnerBuckets, 0),
      waiting_by_key_(FairShare::kOwnerBuckets, 0),
      held_by_user_(FairShare::kUserBuckets, 0) {
  point_.set_bound(capacity_);
}

FairQueue::~FairQueue() = default;

std::size_t FairQueue::reserve_of(std::size_t capacity) noexcept {
  return capacity == 0 ? 0 : std::max<std::size_t>(1, capacity / MemoryBudget::kReserveDivisor);
}

std::size_t FairQueue::key_index(MemoryOwner owner) noexcept { return owner.key % FairShare::kOwnerBuckets; }
std::size_t FairQueue::user_index(MemoryOwner owner) noexcept { return owner.user % FairShare::kUserBuckets; }

std::string_view FairQueue::setting() const noexcept { return point_.setting(); }

ShareBounds FairQueue::bounds() const { return ShareBounds::of_counts(capacity_, memory_budget().bounds()); }

const ShareBounds& FairQueue::split(std::optional<ShareBounds>& bounds) const {
  if (!bounds) bounds = this->bounds();
  return *bounds;
}

std::optional<bool> FairQueue::grantable(MemoryOwner owner, std::optional<ShareBounds>& bounds) const {
  // The split is worked out only when a share is asked: not for a unit free
  // within the bound, the common case of every request.
  const bool unverified = FairShare::is_unverified(owner);
  // Callers no check verified wait for room in their pool, whatever is free.
  if (spec_.unverified_pool && unverified && unverified_in_use_ >= split(bounds).unverified) return std::nullopt;
  // A unit free now is taken by whoever asks: waiters are served as units
  // free, so none waits while one is free.
  if (in_use_ - reserve_in_use_ < capacity_) return false;
  // Past the bound, one unit of the reserve for an owner holding less than
  // its share (split as the memory budget splits its total), and none yet of
  // the reserve; an owner queued already waits its turn behind its own.
  if (!spec_.reserve || reserve_in_use_ >= reserve_) return std::nullopt;
  const std::size_t k = key_index(owner);
  if (owner.key == 0 || reserve_by_key_[k] != 0) return std::nullopt;
  if (held_by_key_[k] >= (unverified ? split(bounds).per_address : split(bounds).per_key)) return std::nullopt;
  return true;
}

std::optional<bool> FairQueue::newcomer_grantable(MemoryOwner owner) const {
  std::optional<ShareBounds> split;
  const std::optional<bool> reserve = grantable(owner, split);
  // An owner with a waiter already takes no unit of the reserve ahead of it.
  if (reserve && *reserve && waiting_by_key_[key_index(owner)] != 0) return std::nullopt;
  return reserve;
}

void FairQueue::count_taken(MemoryOwner owner, bool from_reserve) {
  ++in_use_;
  if (FairShare::is_unverified(owner)) ++unverified_in_use_;
  ++held_by_key_[key_index(owner)];
  if (owner.key != 0 && owner.user != 0) ++held_by_user_[user_index(owner)];
  if (from_reserve) {
    ++reserve_in_use_;
    ++reserve_by_key_[key_index(owner)];
  }
}

std::optional<FairQueue::Unit> FairQueue::try_take(MemoryOwner owner) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto reserve = newcomer_grantable(owner)) {
      count_taken(owner, *reserve);
      return Unit(this, owner, *reserve);
    }
  }
  return std::nullopt;
}

FairQueue::Unit FairQueue::take(MemoryOwner owner, std::optional<Clock::time_point> deadline) {
  const auto asked = Clock::now();
  if (auto unit = try_take(owner)) return std::move(*unit);
  const std::shared_ptr<Requester> requester = current_context().requester;
  if (requester && requester->stopped()) throw_requester_stopped(*requester);
  // What it holds while it waits is its owner's, and refused for memory
  // like any other bytes before it passes the budget.
  Permit waiting_room(HeldFor::waiting, owner);
  if (spec_.count_waiters) waiting_room.grow(kWaiterBytes);
  Clock::time_point until = asked + spec_.longest_wait;
  if (deadline) until = std::min(until, *deadline);
  if (requester && requester->deadline().is_set()) until = std::min(until, requester->deadline().when());

  Waiter me;
  me.owner = owner;
  std::unique_lock lock(mutex_);
  if (const auto reserve = newcomer_grantable(owner)) {
    count_taken(owner, *reserve);
    return Unit(this, owner, *reserve);
  }
  const std::size_t k = key_index(owner);
  const std::size_t room = spec_.room_per_owner != 0 ? spec_.room_per_owner : capacity_;
  if (waiting_by_key_[k] >= room) {
    lock.unlock();
    refuse(room_full_text());
  }
  me.arrival = arrivals_++;
  waiters_.push_back(&me);
  if (waiting_by_key_[k]++ == 0) ++waiting_owners_;
  for (;;) {
    const auto now = Clock::now();
    const bool timed_out = now >= until;
    const bool gone = requester && requester->stopped();
    if (!me.granted && !timed_out && !gone) {
      (void)me.turn.wait_until(lock, std::min(until, now + kLookForHangUpEvery));
      continue;
    }
    if (me.granted) return Unit(this, owner, me.from_reserve);
    leave_waiting(static_cast<std::size_t>(std::find(waiters_.begin(), waiters_.end(), &me) - waiters_.begin()));
    lock.unlock();
    if (gone && requester->stop_reason() != StopReason::deadline) throw_requester_stopped(*requester);
    refuse(waited_out_text(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked)));
  }
}

void FairQueue::leave_waiting(std::size_t at) {
  const std::size_t k = key_index(waiters_[at]->owner);
  waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(at));
  if (--waiting_by_key_[k] == 0) --waiting_owners_;
}

void FairQueue::serve_waiters(std::vector<Waiter*>& woken) {
  std::optional<ShareBounds> bounds;
  while (!waiters_.empty()) {
    // The owner holding fewest, then its user holding fewest, then the
    // waiter that came first; one that may take no unit now is passed over
    // (it may only wait for a unit within the bound).
    std::size_t best = waiters_.size();
    std::optional<bool> best_reserve;
    std::tuple<std::uint32_t, std::uint32_t, std::uint64_t> best_turn{};
    for (std::size_t i = 0; i < waiters_.size(); ++i) {
      const Waiter& w = *waiters_[i];
      const std::tuple turn{held_by_key_[key_index(w.owner)],
                            w.owner.user != 0 ? held_by_user_[user_index(w.owner)] : 0U, w.arrival};
      if (best != waiters_.size() && !(turn < best_turn)) continue;
      const std::optional<bool> reserve = grantable(w.owner, bounds);
      if (!reserve) continue;
      best = i;
      best_reserve = reserve;
      best_turn = turn;
    }
    if (best == waiters_.size()) return;
    Waiter* chosen = waiters_[best];
    leave_waiting(best);
    count_taken(chosen->owner, *best_reserve);
    chosen->granted = true;
    chosen->from_reserve = *best_reserve;
    woken.push_back(chosen);
  }
}

void FairQueue::give_back(MemoryOwner owner, bool from_reserve) noexcept {
  std::vector<Waiter*> woken;
  const std::lock_guard lock(mutex_);
  --in_use_;
  if (FairShare::is_unverified(owner)) --unverified_in_use_;
  std::uint32_t& held = held_by_key_[key_index(owner)];
  held -= std::min<std::uint32_t>(held, 1);
  if (owner.key != 0 && owner.user != 0) {
    std::uint32_t& user = held_by_user_[user_index(owner)];
    user -= std::min<std::uint32_t>(user, 1);
  }
  if (from_reserve) {
    --reserve_in_use_;
    --reserve_by_key_[key_index(owner)];
  }
  if (waiters_.empty()) return;
  woken.reserve(1);
  serve_waiters(woken);
  // Woken under the lock: a waiter's frame stays until it has taken the lock again.
  for (Waiter* waiter : woken) waiter->turn.notify_one();
}

void FairQueue::refuse(const std::string& text) {
  point_.count_refusal();
  if (const std::size_t refused = refused_.count(); refused != 0) {
    logger("runtime")->warn("{} ({} call(s) refused since the last report)", text, refused);
  }
  throw WorkRefused(text, StopReason::permits_taken);
}

std::string FairQueue::room_full_text() const {
  const std::lock_guard lock(mutex_);
  const std::size_t room = spec_.room_per_owner != 0 ? spec_.room_per_owner : capacity_;
  return "All " + std::to_string(capacity_) + " " + spec_.what + " (" + std::string(point_.setting()) +
         ") are taken and this caller already has " + std::to_string(room) + " waiting for one; try again shortly.";
}

std::string FairQueue::waited_out_text(std::chrono::milliseconds waited) const {
  const std::lock_guard lock(mutex_);
  return "None of the " + std::to_string(capacity_) + " " + spec_.what + " (" + std::string(point_.setting()) +
         ") came free for this caller within " + wait_text(waited) + "; try again shortly.";
}

void FairQueue::set_capacity(std::size_t capacity) {
  std::vector<Waiter*> woken;
  const std::lock_guard lock(mutex_);
  capacity_ = std::max<std::size_t>(capacity, 1);
  reserve_ = reserve_of(capacity_);
  point_.set_bound(capacity_);
  serve_waiters(woken);
  for (Waiter* waiter : woken) waiter->turn.notify_one();
}

std::size_t FairQueue::capacity() const {
  const std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t FairQueue::in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_;
}

std::size_t FairQueue::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::size_t FairQueue::held_by(MemoryOwner owner) const {
  const std::lock_guard lock(mutex_);
  return held_by_key_[key_index(owner)];
}

std::size_t FairQueue::waiting_of(MemoryOwner owner) const {
  const std::lock_guard lock(mutex_);
  return waiting_by_key_[key_index(owner)];
}

bool FairQueue::others_wait(MemoryOwner owner) const {
  const std::lock_guard lock(mutex_);
  return waiting_owners_ > (waiting_by_key_[key_index(owner)] != 0 ? 1 : 0);
}

bool FairQueue::gives_way(MemoryOwner owner) const {
  const std::lock_guard lock(mutex_);
  const std::size_t k = key_index(owner);
  if (waiting_owners_ <= (waiting_by_key_[k] != 0 ? 1 : 0)) return false;
  const std::uint32_t held = held_by_key_[k];
  for (const Waiter* waiter : waiters_) {
    const std::size_t other = key_index(waiter->owner);
    if (other != k && held_by_key_[other] + 1 < held) return true;
  }
  return false;
}

}  // namespace vesk::host::runtime
