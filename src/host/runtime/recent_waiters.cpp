#include "host/runtime/recent_waiters.hpp"

namespace vesk::host::runtime {
namespace {

std::int64_t now_ticks() noexcept {
  // Never 0, which marks a place nobody holds.
  const std::int64_t now = RecentWaiters::Clock::now().time_since_epoch().count();
  return now == 0 ? 1 : now;
}

}  // namespace

void RecentWaiters::note(std::size_t key, std::size_t user) noexcept {
  const std::int64_t now = now_ticks();
  Waiter* oldest = &waiters_[0];
  for (Waiter& waiter : waiters_) {
    if (waiter.key.load(std::memory_order_relaxed) == key && waiter.user.load(std::memory_order_relaxed) == user &&
        waiter.at.load(std::memory_order_relaxed) != 0) {
      waiter.at.store(now, std::memory_order_relaxed);
      return;
    }
    if (waiter.at.load(std::memory_order_relaxed) < oldest->at.load(std::memory_order_relaxed)) oldest = &waiter;
  }
  oldest->key.store(key, std::memory_order_relaxed);
  oldest->user.store(user, std::memory_order_relaxed);
  oldest->at.store(now, std::memory_order_relaxed);
}

template <class Match>
bool RecentWaiters::any_waits(Match match) const noexcept {
  const std::int64_t now = now_ticks();
  const std::int64_t window = window_.load(std::memory_order_relaxed);
  for (const Waiter& waiter : waiters_) {
    const std::int64_t at = waiter.at.load(std::memory_order_relaxed);
    if (at == 0 || now - at >= window) continue;
    if (match(waiter.key.load(std::memory_order_relaxed), waiter.user.load(std::memory_order_relaxed))) return true;
  }
  return false;
}

bool RecentWaiters::other_key_waits(std::size_t key) const noexcept {
  return any_waits([key](std::size_t waiting_key, std::size_t) { return waiting_key != key; });
}

bool RecentWaiters::other_user_waits(std::size_t key, std::size_t user) const noexcept {
  return any_waits([key, user](std::size_t waiting_key, std::size_t waiting_user) {
    return waiting_key == key && waiting_user != user;
  });
}

void RecentWaiters::forget() noexcept {
  for (Waiter& waiter : waiters_) waiter.at.store(0, std::memory_order_relaxed);
}

void RecentWaiters::set_window(Clock::duration window) noexcept { window_.store(window.count(), std::memory_order_relaxed); }

}  // namespace vesk::host::runtime
