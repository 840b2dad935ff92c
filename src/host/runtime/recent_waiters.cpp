#include "host/runtime/recent_waiters.hpp"

#include <algorithm>

namespace vesk::host::runtime {
namespace {

constexpr unsigned kTimeShift = RecentWaiters::kKeyBits + RecentWaiters::kUserBits;
constexpr std::uint64_t kKeyMask = (std::uint64_t{1} << RecentWaiters::kKeyBits) - 1;
constexpr std::uint64_t kUserMask = (std::uint64_t{1} << RecentWaiters::kUserBits) - 1;

// Milliseconds since the clock's start, plus one so that 0 marks an empty
// entry; 40 bits of them last decades.
std::uint64_t now_ms() noexcept {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      RecentWaiters::Clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(since.count()) + 1;
}

std::uint64_t packed(std::uint64_t at, std::size_t key, std::size_t user) noexcept {
  return (at << kTimeShift) | ((static_cast<std::uint64_t>(key) & kKeyMask) << RecentWaiters::kUserBits) |
         (static_cast<std::uint64_t>(user) & kUserMask);
}

std::uint64_t at_of(std::uint64_t waiter) noexcept { return waiter >> kTimeShift; }
std::size_t key_of(std::uint64_t waiter) noexcept { return (waiter >> RecentWaiters::kUserBits) & kKeyMask; }
std::size_t user_of(std::uint64_t waiter) noexcept { return waiter & kUserMask; }

}  // namespace

void RecentWaiters::note(std::size_t key, std::size_t user) noexcept {
  const std::uint64_t now = packed(now_ms(), key, user);
  std::atomic<std::uint64_t>* oldest = &waiters_[0];
  std::uint64_t oldest_at = at_of(oldest->load(std::memory_order_relaxed));
  for (auto& entry : waiters_) {
    const std::uint64_t waiter = entry.load(std::memory_order_relaxed);
    if (waiter != 0 && key_of(waiter) == (key & kKeyMask) && user_of(waiter) == (user & kUserMask)) {
      entry.store(now, std::memory_order_relaxed);
      return;
    }
    if (at_of(waiter) < oldest_at) {
      oldest = &entry;
      oldest_at = at_of(waiter);
    }
  }
  oldest->store(now, std::memory_order_relaxed);
}

template <class Match>
bool RecentWaiters::any_waits(Match match) const noexcept {
  const std::uint64_t now = now_ms();
  const std::int64_t window = window_ms_.load(std::memory_order_relaxed);
  for (const auto& entry : waiters_) {
    const std::uint64_t waiter = entry.load(std::memory_order_relaxed);
    // Signed: a refusal noted by another thread after this one read the
    // clock is a moment ahead of `now`, and waits.
    if (waiter == 0 || static_cast<std::int64_t>(now - at_of(waiter)) >= window) continue;
    if (match(key_of(waiter), user_of(waiter))) return true;
  }
  return false;
}

template <class Match>
RecentWaiters::Clock::time_point RecentWaiters::waits_until(Match match) const noexcept {
  const std::uint64_t now = now_ms();
  const std::int64_t window = window_ms_.load(std::memory_order_relaxed);
  auto last = Clock::time_point::min();
  for (const auto& entry : waiters_) {
    const std::uint64_t waiter = entry.load(std::memory_order_relaxed);
    if (waiter == 0 || static_cast<std::int64_t>(now - at_of(waiter)) >= window) continue;
    if (!match(key_of(waiter), user_of(waiter))) continue;
    // any_waits counts it while the clock's milliseconds are short of its
    // time (plus one) and the window: it stops at the start of that one.
    const auto ends = Clock::time_point(std::chrono::milliseconds(
        static_cast<std::int64_t>(at_of(waiter)) - 1 + window));
    last = std::max(last, ends);
  }
  return last;
}

namespace {

auto other_key(std::size_t key) {
  return [key](std::size_t waiting_key, std::size_t) { return waiting_key != (key & kKeyMask); };
}

auto other_user(std::size_t key, std::size_t user) {
  return [key, user](std::size_t waiting_key, std::size_t waiting_user) {
    return waiting_key == (key & kKeyMask) && waiting_user != 0 && waiting_user != (user & kUserMask);
  };
}

}  // namespace

bool RecentWaiters::other_key_waits(std::size_t key) const noexcept { return any_waits(other_key(key)); }

bool RecentWaiters::other_user_waits(std::size_t key, std::size_t user) const noexcept {
  return any_waits(other_user(key, user));
}

RecentWaiters::Clock::time_point RecentWaiters::other_key_waits_until(std::size_t key) const noexcept {
  return waits_until(other_key(key));
}

RecentWaiters::Clock::time_point RecentWaiters::other_user_waits_until(std::size_t key,
                                                                       std::size_t user) const noexcept {
  return waits_until(other_user(key, user));
}

void RecentWaiters::forget() noexcept {
  for (auto& entry : waiters_) entry.store(0, std::memory_order_relaxed);
}

void RecentWaiters::set_window(Clock::duration window) noexcept {
  window_ms_.store(std::chrono::duration_cast<std::chrono::milliseconds>(window).count(), std::memory_order_relaxed);
}

}  // namespace vesk::host::runtime
