#include "host/runtime/key_shares.hpp"

#include "host/runtime/memory_budget.hpp"

#include <algorithm>
#include <mutex>

namespace vesk::host::runtime {

std::size_t KeyShares::share_of(std::size_t capacity) noexcept {
  const auto& budget = memory_budget();
  const auto total = static_cast<long double>(budget.total_bytes());
  const long double part = total > 0 ? static_cast<long double>(budget.per_key_bytes()) / total : 1.0L;
  const auto share = static_cast<std::size_t>(static_cast<long double>(capacity) * std::min(part, 1.0L));
  return std::max<std::size_t>(share, 1);
}

bool KeyShares::try_take(std::size_t key, std::size_t capacity) {
  if (key == 0) return true;
  const std::size_t share = share_of(capacity);
  const std::lock_guard lock(mutex_);
  std::size_t& held = held_[key];
  if (held >= share) return false;
  ++held;
  return true;
}

void KeyShares::give_back(std::size_t key) {
  if (key == 0) return;
  const std::lock_guard lock(mutex_);
  const auto it = held_.find(key);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

}  // namespace vesk::host::runtime
