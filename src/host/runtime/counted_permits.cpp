#include "host/runtime/counted_permits.hpp"

#include "host/runtime/memory_budget.hpp"

#include <algorithm>
#include <mutex>

namespace vesk::host::runtime {
namespace {

// How `capacity` permits are split: as the memory budget is, now.
ShareBounds bounds_of(std::size_t capacity) noexcept {
  return ShareBounds::of_counts(capacity, memory_budget().bounds());
}

ShareNames names_of(ShedAt point, std::string_view what, std::string_view log_title) noexcept {
  return {.what = what, .setting = kSheddingPoints[static_cast<std::size_t>(point)].setting,
          .share_settings = "VESK_MEMORY_KEY_SHARE_PERCENT", .log_title = log_title, .total_point = point,
          .key_point = point, .user_point = point, .unverified_point = point, .counts = true};
}

}  // namespace

CountedPermits::CountedPermits(ShedAt point, std::string what, std::size_t capacity)
    : point_(shedding_point(point)),
      what_(std::move(what)),
      log_title_("Too many " + what_),
      rule_(names_of(point, what_, log_title_)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      held_by_key_(FairShare::kOwnerBuckets, 0),
      held_by_user_(FairShare::kUserBuckets, 0) {
  // Split as the memory budget is from the first admission on: a pool made
  // as a static is made before the budget is, and must not wait for it.
  rule_.set_bounds(ShareBounds::of_counts(capacity_, {}));
  point_.set_bound(capacity_);
}

std::size_t CountedPermits::share_of(std::size_t capacity) noexcept { return bounds_of(capacity).per_key; }

std::size_t CountedPermits::share_of(std::size_t capacity, MemoryOwner owner) noexcept {
  const ShareBounds bounds = bounds_of(capacity);
  return FairShare::is_unverified(owner) ? bounds.per_address : bounds.per_key;
}

std::size_t CountedPermits::user_share_of(std::size_t capacity) noexcept { return bounds_of(capacity).per_user; }

std::size_t CountedPermits::reserve_of(std::size_t capacity) noexcept {
  return capacity == 0 ? 0 : std::max<std::size_t>(1, capacity / MemoryBudget::kReserveDivisor);
}

Permit CountedPermits::acquire(MemoryOwner owner) {
  Permit permit(*this, owner);
  permit.grow(1);
  return permit;
}

PermitRefusal CountedPermits::admit_growth(MemoryOwner owner, HeldFor /*kind*/, std::size_t amount,
                                           std::size_t /*held_after*/) noexcept {
  PermitRefusal refusal = PermitRefusal::none;
  std::size_t in_use = 0;
  {
    const std::lock_guard lock(mutex_);
    // The memory budget's split may have been set since the last admission.
    rule_.set_bounds(bounds_of(capacity_));
    refusal = rule_.past_total(owner, in_use_, amount, capacity_);
    if (refusal == PermitRefusal::none) refusal = rule_.past_pool(owner, unverified_in_use_, amount);
    if (refusal == PermitRefusal::none) {
      const Holding held{owner.key != 0 ? held_by_key_[owner.key % FairShare::kOwnerBuckets] : 0,
                         owner.key != 0 && owner.user != 0 ? held_by_user_[owner.user % FairShare::kUserBuckets] : 0};
      refusal = rule_.past_share(owner, held, amount, ShareAsk::growth);
    }
    if (refusal == PermitRefusal::none) count_held(owner, amount);
    in_use = in_use_;
  }
  if (refusal != PermitRefusal::none) rule_.report(refusal, in_use, "calls");
  return refusal;
}

void CountedPermits::take(MemoryOwner owner, HeldFor /*kind*/, std::size_t amount) noexcept {
  const std::lock_guard lock(mutex_);
  count_held(owner, amount);
}

void CountedPermits::count_held(MemoryOwner owner, std::size_t amount) noexcept {
  in_use_ += amount;
  if (FairShare::is_unverified(owner)) unverified_in_use_ += amount;
  if (owner.key != 0) held_by_key_[owner.key % FairShare::kOwnerBuckets] += amount;
  if (owner.key != 0 && owner.user != 0) held_by_user_[owner.user % FairShare::kUserBuckets] += amount;
}

void CountedPermits::give_back(MemoryOwner owner, HeldFor /*kind*/, std::size_t amount) noexcept {
  const std::lock_guard lock(mutex_);
  const auto less = [amount](std::size_t& count) { count -= std::min(count, amount); };
  less(in_use_);
  if (FairShare::is_unverified(owner)) less(unverified_in_use_);
  if (owner.key != 0) less(held_by_key_[owner.key % FairShare::kOwnerBuckets]);
  if (owner.key != 0 && owner.user != 0) less(held_by_user_[owner.user % FairShare::kUserBuckets]);
}

void CountedPermits::refuse(PermitRefusal refusal) const { rule_.refuse(refusal); }

void CountedPermits::set_capacity(std::size_t capacity) {
  const std::lock_guard lock(mutex_);
  capacity_ = std::max<std::size_t>(capacity, 1);
  rule_.set_bounds(bounds_of(capacity_));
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
