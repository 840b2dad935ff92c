#pragma once
// Slots of a bounded kind of work (conversions, local sandbox runs) shared
// between client keys, and between the users of one key, the way memory is:
// one key may hold at most its share of them (VESK_MEMORY_KEY_SHARE_PERCENT
// of the bound, at least one) and one of its users at most that part of the
// key's share (at least one), so one caller's slow work cannot hold every
// slot while everybody else is refused. Work of no key counts against the
// bound only; work of an address (no user) against its key's share only.

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/mutex.hpp"

#include <cstddef>
#include <unordered_map>

namespace vesk::host::runtime {

class KeyShares {
 public:
  // The slots of `capacity` one key may hold, from the memory budget's
  // share of a key.
  [[nodiscard]] static std::size_t share_of(std::size_t capacity) noexcept;
  // The slots of `capacity` one user of a key may hold, from the memory
  // budget's part of a key's share for a user.
  [[nodiscard]] static std::size_t user_share_of(std::size_t capacity) noexcept;

  // Counts one slot for `owner`, or says which share it already holds whole
  // (MemoryRefusal::key or MemoryRefusal::user).
  [[nodiscard]] MemoryRefusal try_take(MemoryOwner owner, std::size_t capacity);
  void give_back(MemoryOwner owner);

 private:
  ThreadMutex mutex_;
  std::unordered_map<std::size_t, std::size_t> held_by_key_;
  std::unordered_map<std::size_t, std::size_t> held_by_user_;
};

}  // namespace vesk::host::runtime
