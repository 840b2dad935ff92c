#pragma once
// Slots of a bounded kind of work (conversions, local sandbox runs) shared
// between client keys, and between the verified users of one key, the way
// memory is: while others wait for a slot, one key may hold at most its share
// of them (VESK_MEMORY_KEY_SHARE_PERCENT of the bound, at least one) and one
// of its users at most that part of the key's share (at least one), so one
// caller's slow work cannot hold every slot while everybody else is refused.
// While nobody else waits a key, or a user, may take any free slot: one
// platform alone on the server uses all of it, and gives way as others
// arrive. "Waiting" is a refusal within the last second (RecentWaiters): the
// owner of work refused because every slot was taken, or because its own
// share was. Work of no key counts against the bound only; work of a key for
// no verified user (or of an address) against its key's share only.

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/recent_waiters.hpp"

#include <cstddef>
#include <unordered_map>

namespace vesk::host::runtime {

class KeyShares {
 public:
  // The slots of `capacity` one key may hold while others wait, from the
  // memory budget's share of a key.
  [[nodiscard]] static std::size_t share_of(std::size_t capacity) noexcept;
  // The slots of `capacity` one user of a key may hold while the key's
  // other users wait, from the memory budget's part of a key's share for a user.
  [[nodiscard]] static std::size_t user_share_of(std::size_t capacity) noexcept;

  // Counts one slot for `owner`, or says which share it already holds whole
  // while others wait (MemoryRefusal::key or MemoryRefusal::user; the owner
  // then waits too). The caller has checked that a slot is free.
  [[nodiscard]] MemoryRefusal try_take(MemoryOwner owner, std::size_t capacity);
  void give_back(MemoryOwner owner);
  // `owner` was refused because every slot was taken: while it waits, the
  // shares of the others bind.
  void note_waiting(MemoryOwner owner) noexcept { waiters_.note(owner.key, owner.user); }

  // Who was refused lately (tests set its window).
  [[nodiscard]] RecentWaiters& waiters() noexcept { return waiters_; }

 private:
  ThreadMutex mutex_;
  std::unordered_map<std::size_t, std::size_t> held_by_key_;
  std::unordered_map<std::size_t, std::size_t> held_by_user_;
  RecentWaiters waiters_;
};

}  // namespace vesk::host::runtime
