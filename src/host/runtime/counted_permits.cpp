#include "host/runtime/counted_permits.hpp"

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_stopped.hpp"

#include <algorithm>
#include <mutex>

namespace vesk::host::runtime {
namespace {

// `count` scaled by `part / whole` (1 when there is no whole), at least one.
std::size_t scaled(std::size_t count, std::size_t part, std::size_t whole) noexcept {
  const long double ratio = whole > 0 ? static_cast<long double>(part) / static_cast<long double>(whole) : 1.0L;
  const auto share = static_cast<std::size_t>(static_cast<long double>(count) * std::min(ratio, 1.0L));
  return std::max<std::size_t>(share, 1);
}

constexpr std::size_t kKeyBuckets = std::size_t{1} << RecentWaiters::kKeyBits;
constexpr std::size_t kUserBuckets = std::size_t{1} << RecentWaiters::kUserBits;

}  // namespace

CountedPermits::CountedPermits(ShedAt point, std::string what, std::size_t capacity)
    : point_(shedding_point(point)),
      what_(std::move(what)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      held_by_key_(kKeyBuckets, 0),
      held_by_user_(kUserBuckets, 0) {
  point_.set_bound(capacity_);
}

std::size_t CountedPermits::share_of(std::size_t capacity) noexcept {
  const auto& budget = memory_budget();
  return scaled(capacity, budget.per_key_bytes(), budget.total_bytes());
}

std::size_t CountedPermits::user_share_of(std::size_t capacity) noexcept {
  const auto& budget = memory_budget();
  return scaled(share_of(capacity), budget.per_user_bytes(), budget.per_key_bytes());
}

Permit CountedPermits::acquire(MemoryOwner owner) {
  Permit permit(*this, owner);
  permit.grow(1);
  return permit;
}

PermitRefusal CountedPermits::admit_growth(MemoryOwner owner, HeldFor /*kind*/, std::size_t amount,
                                           std::size_t /*held_after*/) noexcept {
  const std::lock_guard lock(mutex_);
  const auto refuse_as = [&](PermitRefusal refusal) {
    // It waits for a permit: from now on a key past its share gives way.
    waiters_.note(owner.key, owner.user);
    point_.count_refusal();
    return refusal;
  };
  if (in_use_ + amount > capacity_) return refuse_as(PermitRefusal::total);
  const std::size_t key_share = share_of(capacity_);
  const std::size_t user_share = user_share_of(capacity_);
  if (owner.key != 0 && held_by_key_[owner.key % kKeyBuckets] + amount > key_share &&
      waiters_.other_key_waits(owner.key)) {
    return refuse_as(PermitRefusal::key);
  }
  if (owner.key != 0 && owner.user != 0 && held_by_user_[owner.user % kUserBuckets] + amount > user_share &&
      waiters_.other_user_waits(owner.key, owner.user)) {
    return refuse_as(PermitRefusal::user);
  }
  count_held(owner, amount);
  return PermitRefusal::none;
}

void CountedPermits::take(MemoryOwner owner, HeldFor /*kind*/, std::size_t amount) noexcept {
  const std::lock_guard lock(mutex_);
  count_held(owner, amount);
}

void CountedPermits::count_held(MemoryOwner owner, std::size_t amount) noexcept {
  in_use_ += amount;
  if (owner.key != 0) held_by_key_[owner.key % kKeyBuckets] += amount;
  if (owner.key != 0 && owner.user != 0) held_by_user_[owner.user % kUserBuckets] += amount;
}

void CountedPermits::give_back(MemoryOwner owner, HeldFor /*kind*/, std::size_t amount) noexcept {
  const std::lock_guard lock(mutex_);
  const auto less = [amount](std::size_t& count) { count -= std::min(count, amount); };
  less(in_use_);
  if (owner.key != 0) less(held_by_key_[owner.key % kKeyBuckets]);
  if (owner.key != 0 && owner.user != 0) less(held_by_user_[owner.user % kUserBuckets]);
}

void CountedPermits::refuse(PermitRefusal refusal) const {
  const std::string setting(point_.setting());
  const std::size_t capacity = this->capacity();
  std::string text;
  switch (refusal) {
    case PermitRefusal::key:
      text = "This client key already runs its share of the " + what_ +
             " while other callers wait (VESK_MEMORY_KEY_SHARE_PERCENT of " + setting + " = " +
             std::to_string(capacity) + "); try again shortly.";
      break;
    case PermitRefusal::user:
      text = "This user of the client key already runs its part of the key's share of the " + what_ +
             " while the key's other users wait (VESK_MEMORY_KEY_SHARE_PERCENT of it); try again shortly.";
      break;
    case PermitRefusal::none:
    case PermitRefusal::total:
    case PermitRefusal::larger_than_budget:
    case PermitRefusal::unverified:
    case PermitRefusal::larger_than_unverified_pool:
      text = "Too many " + what_ + " are running (" + setting + " = " + std::to_string(capacity) +
             "); try again shortly.";
      break;
  }
  throw WorkRefused(text, StopReason::permits_taken);
}

void CountedPermits::set_capacity(std::size_t capacity) {
  const std::lock_guard lock(mutex_);
  capacity_ = std::max<std::size_t>(capacity, 1);
  point_.set_bound(capacity_);
}

std::size_t CountedPermits::capacity() const {
  const std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t CountedPermits::in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_;
}

}  // namespace vesk::host::runtime
