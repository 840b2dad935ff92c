#include "host/runtime/current_waiters.hpp"

namespace vesk::host::runtime {

// Each marks itself under way (and begun) before it counts its buckets and
// clears the mark after. A joining waiter is counted in the whole once its
// buckets are; a leaving one leaves the whole first, so a waiter is never
// in the whole without its buckets.
void CurrentWaiters::join(std::size_t key, std::size_t user) noexcept {
  all_.fetch_add(kBusy + kBegun, std::memory_order_relaxed);
  // A reader that sees a bucket counted sees the mark.
  std::atomic_thread_fence(std::memory_order_release);
  by_key_[key % kKeySlots].fetch_add(1, std::memory_order_relaxed);
  if (user != 0) {
    by_user_[user % kUserSlots].fetch_add(1, std::memory_order_relaxed);
    users_of_key_[key % kKeySlots].fetch_add(1, std::memory_order_relaxed);
  }
  all_.fetch_add(1 - kBusy, std::memory_order_release);
}

void CurrentWaiters::leave(std::size_t key, std::size_t user) noexcept {
  all_.fetch_add(kBusy + kBegun - 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  if (user != 0) {
    users_of_key_[key % kKeySlots].fetch_sub(1, std::memory_order_relaxed);
    by_user_[user % kUserSlots].fetch_sub(1, std::memory_order_relaxed);
  }
  by_key_[key % kKeySlots].fetch_sub(1, std::memory_order_relaxed);
  all_.fetch_sub(kBusy, std::memory_order_release);
}

template <class Answer>
bool CurrentWaiters::steady(Answer answer) const noexcept {
  for (int tries = 0; tries < 16; ++tries) {
    const std::uint64_t before = all_.load(std::memory_order_acquire);
    if ((before & kCount) == 0) return false;
    const bool answered = answer(static_cast<std::uint32_t>(before & kCount));
    // The buckets' loads before the second look at the word.
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & kBusyMask) == 0 && all_.load(std::memory_order_relaxed) == before) return answered;
  }
  return false;
}

bool CurrentWaiters::other_key_waits(std::size_t key) const noexcept {
  return steady([&](std::uint32_t all) { return all > by_key_[key % kKeySlots].load(std::memory_order_relaxed); });
}

bool CurrentWaiters::other_user_waits(std::size_t key, std::size_t user) const noexcept {
  return steady([&](std::uint32_t) {
    const std::uint32_t users = users_of_key_[key % kKeySlots].load(std::memory_order_relaxed);
    return users > by_user_[user % kUserSlots].load(std::memory_order_relaxed);
  });
}

}  // namespace vesk::host::runtime
