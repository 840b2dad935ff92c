#pragma once
// Who was turned away lately for want of room: what makes a share bind. A
// client key's share of a bounded thing (memory, conversion slots, sandbox
// runs), and a user's part of its key's share, is a claim against others,
// not a cap: it binds only while someone else is asking for room, so one key
// alone on the server may use all of it and gives way as others arrive (as
// fair queuing is work-conserving). "Asking" is seen as a refusal: an owner
// turned away within the last window (one second by default) waits for room.
//
// A handful of the latest waiters are kept, each a few relaxed atomics: two
// refusals racing may each miss the other, which only lets one more piece of
// work through before the next refusal is seen.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk::host::runtime {

class RecentWaiters {
 public:
  using Clock = std::chrono::steady_clock;

  // The owner of key slot `key` and user slot `user` (0: none) was refused.
  void note(std::size_t key, std::size_t user) noexcept;
  // Whether an owner of another key than `key` waited within the window.
  [[nodiscard]] bool other_key_waits(std::size_t key) const noexcept;
  // Whether another of `key`'s owners than user `user` (another user, or the
  // key's work for no verified user) waited within the window.
  [[nodiscard]] bool other_user_waits(std::size_t key, std::size_t user) const noexcept;

  // How long a refusal counts as someone waiting.
  void set_window(Clock::duration window) noexcept;
  // Nobody waits any more.
  void forget() noexcept;

 private:
  struct Waiter {
    std::atomic<std::size_t> key{0};
    std::atomic<std::size_t> user{0};
    std::atomic<std::int64_t> at{0};  // the clock's ticks; 0: nobody
  };
  template <class Match>
  [[nodiscard]] bool any_waits(Match match) const noexcept;

  std::array<Waiter, 4> waiters_;
  std::atomic<std::int64_t> window_{std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count()};
};

}  // namespace vesk::host::runtime
