#pragma once
// Permits for a bounded count of work at once (document conversions, local
// sandbox runs), shared by the rule every pool shares (fair_share.hpp), split
// as the memory budget is split: while others wait for a permit, one key may
// hold at most its share of them (VESK_MEMORY_KEY_SHARE_PERCENT of the bound,
// at least one) and one of its users at most that part of the key's share (at
// least one), so one caller's slow work cannot hold every permit while
// everybody else is refused. While nobody else waits a key, or a user, may
// take any free one. Callers no check verified hold their own pool of them
// (VESK_MEMORY_UNVERIFIED_PERCENT of the bound, at least one), which always
// binds, split by address while other addresses wait: whatever they start,
// verified keys keep the rest. Work of no key counts against the bound only.
//
// Beyond the bound work is refused at once (StopReason::permits_taken: 503
// with Retry-After, the text naming the setting) rather than queued behind
// minutes-long work.

#include "host/runtime/fair_share.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/permit.hpp"
#include "host/runtime/recent_waiters.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace vesk::host::runtime {

class CountedPermits final : public PermitPool {
 public:
  // `what`: the work counted, as a refusal names it ("document conversions").
  // Its bound and refusals are listed at `point`, whose setting a refusal names.
  CountedPermits(ShedAt point, std::string what, std::size_t capacity);

  // The permits of `capacity` one key may hold while others wait, from the
  // memory budget's share of a key.
  [[nodiscard]] static std::size_t share_of(std::size_t capacity) noexcept;
  // What `owner` may hold of `capacity` while others wait: its key's share,
  // or, an address no check verified, its part of the unverified pool.
  [[nodiscard]] static std::size_t share_of(std::size_t capacity, MemoryOwner owner) noexcept;
  // The permits of `capacity` one user of a key may hold while the key's
  // other users wait, from the memory budget's part of a key's share for a user.
  [[nodiscard]] static std::size_t user_share_of(std::size_t capacity) noexcept;
  // Work past a full bound of `capacity` taken by owners holding less than
  // their share of it, as the memory budget's reserve is taken past its
  // total: a sixteenth, at least one (none of a bound of none). So one key
  // filling a bound with long work never keeps another waiting for all of it.
  [[nodiscard]] static std::size_t reserve_of(std::size_t capacity) noexcept;

  // One permit for `owner`; WorkRefused when all are taken, or (an address)
  // all of the unverified callers' pool, or when the owner's key holds its
  // share of them, or the owner its part of that share, while others wait.
  [[nodiscard]] Permit acquire(MemoryOwner owner = current_memory_owner());

  // Work already under way keeps its permits; a lower bound applies as it ends.
  void set_capacity(std::size_t capacity);
  [[nodiscard]] std::size_t capacity() const;
  [[nodiscard]] std::size_t in_use() const;
  // Who was refused lately, which makes the shares bind (tests set its window).
  [[nodiscard]] RecentWaiters& waiters() noexcept { return rule_.waiters(); }
  [[nodiscard]] RecentWaiters& pool_waiters() noexcept { return rule_.pool_waiters(); }

  [[nodiscard]] PermitRefusal admit_growth(MemoryOwner owner, HeldFor kind, std::size_t amount,
                                           std::size_t held_after) noexcept override;
  void take(MemoryOwner owner, HeldFor kind, std::size_t amount) noexcept override;
  void give_back(MemoryOwner owner, HeldFor kind, std::size_t amount) noexcept override;
  [[noreturn]] void refuse(PermitRefusal refusal) const override;

 private:
  // Counts `amount` more permits as held by `owner`; under the lock.
  void count_held(MemoryOwner owner, std::size_t amount) noexcept VESK_REQUIRES(mutex_);

  SheddingPoint& point_;
  const std::string what_;
  const std::string log_title_;  // before rule_: its names point into both
  FairShare rule_;
  mutable ThreadMutex mutex_;
  std::size_t capacity_ VESK_GUARDED_BY(mutex_);
  std::size_t in_use_ VESK_GUARDED_BY(mutex_) = 0;
  std::size_t unverified_in_use_ VESK_GUARDED_BY(mutex_) = 0;
  // Permits held by owner bucket (keys, then addresses) and by user bucket:
  // sized once, so counting never allocates.
  std::vector<std::size_t> held_by_key_ VESK_GUARDED_BY(mutex_);
  std::vector<std::size_t> held_by_user_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::host::runtime
