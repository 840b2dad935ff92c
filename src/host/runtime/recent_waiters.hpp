#pragma once
// Who was turned away lately for want of room: what makes a share bind. A
// client key's share of a bounded pool (memory, document conversions, sandbox
// runs), and a user's part of its key's share, is a claim against others,
// not a cap: it binds only while someone else is asking for room, so one key
// alone on the server may use all of it and gives way as others arrive (as
// fair queuing is work-conserving). "Asking" is seen as a refusal: an owner
// turned away within the last window (one second by default) waits for room.
//
// A handful of the latest waiters are kept, each one atomic word holding
// its key, its user and when it was refused together, so a reader never sees
// one waiter's key with another's user or time. Two refusals racing for one
// entry may leave only the later one, which only lets one more piece of work
// through before the next refusal is seen.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk::host::runtime {

class RecentWaiters {
 public:
  using Clock = std::chrono::steady_clock;

  // Key and user buckets fit these many bits each (the memory budget's
  // tables are smaller); the rest of the word is the time in milliseconds.
  static constexpr unsigned kKeyBits = 12;
  static constexpr unsigned kUserBits = 12;

  // The owner of key bucket `key` and user bucket `user` (0: none) was refused.
  void note(std::size_t key, std::size_t user) noexcept;
  // Whether an owner of another key than `key` waited within the window.
  [[nodiscard]] bool other_key_waits(std::size_t key) const noexcept;
  // Whether another verified user of `key` than `user` waited within the
  // window. The key's work for no verified user is no other user: it may be
  // this very user's request before its token was checked, and it counts as
  // its key waiting, for the shares of other keys.
  [[nodiscard]] bool other_user_waits(std::size_t key, std::size_t user) const noexcept;
  // When other_key_waits(key) and other_user_waits(key, user) turn false,
  // unless someone else is refused meanwhile: a wait held up by a share
  // sleeps until then (Clock::time_point::min() when nobody waits now).
  [[nodiscard]] Clock::time_point other_key_waits_until(std::size_t key) const noexcept;
  [[nodiscard]] Clock::time_point other_user_waits_until(std::size_t key, std::size_t user) const noexcept;

  // How long a refusal counts as someone waiting.
  void set_window(Clock::duration window) noexcept;
  // Nobody waits any more.
  void forget() noexcept;

 private:
  template <class Match>
  [[nodiscard]] bool any_waits(Match match) const noexcept;
  template <class Match>
  [[nodiscard]] Clock::time_point waits_until(Match match) const noexcept;

  // Each: when (milliseconds since the clock's start, plus one), key, user,
  // packed in one word; 0: nobody.
  std::array<std::atomic<std::uint64_t>, 4> waiters_{};
  std::atomic<std::int64_t> window_ms_{1000};
};

}  // namespace vesk::host::runtime
