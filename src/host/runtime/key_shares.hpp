#pragma once
// Slots of a bounded kind of work (conversions, local sandbox runs) shared
// between client keys the way memory is: one key may hold at most its share
// of them (VESK_MEMORY_KEY_SHARE_PERCENT of the bound, at least one), so one
// caller's slow work cannot hold every slot while everybody else is refused.
// Work of no key (0) counts against the bound only.

#include "host/runtime/mutex.hpp"

#include <cstddef>
#include <unordered_map>

namespace vesk::host::runtime {

class KeyShares {
 public:
  // The slots of `capacity` one key may hold, from the memory budget's
  // share of a key.
  [[nodiscard]] static std::size_t share_of(std::size_t capacity) noexcept;

  // Counts one slot for `key` unless the key already holds its share of `capacity`.
  [[nodiscard]] bool try_take(std::size_t key, std::size_t capacity);
  void give_back(std::size_t key);

 private:
  ThreadMutex mutex_;
  std::unordered_map<std::size_t, std::size_t> held_;
};

}  // namespace vesk::host::runtime
