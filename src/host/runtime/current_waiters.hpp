#pragma once
// Who waits for room in a pool now: what makes a share bind. A client key's
// share of a pool of bytes (the memory budget, the spool), and a user's part
// of its key's share, is a claim against others, not a cap: it binds only
// while someone else is waiting for that pool's room at this moment, so one
// key alone on the server may use all of it and gives way as others arrive
// (as fair queuing is work-conserving). A caller refused at once, that does
// not wait, asks for nothing: it makes nothing bind.
//
// A waiter joins when it starts to sleep for room and leaves when it stops
// (FairShare::Waiting does both), counted per key bucket and per user
// bucket. Reads are a few loads and no lock: how many wait at all first, so
// a pool nobody waits for costs one load to ask. A join or a leave marks
// itself under way in the same word while it counts its buckets, and a read
// whose loads a join or leave came between is taken again (a few times at
// most: on a word that never settles it answers that no other waits, which
// lets one piece of work through). The pool's wait rereads under its lock
// after each wake, so no waiter is missed there.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vesk::host::runtime {

class CurrentWaiters {
 public:
  // Key buckets (a key's, or an address's) and user buckets below these.
  static constexpr std::size_t kKeySlots = 2048;
  static constexpr std::size_t kUserSlots = 4096;

  // The owner of key bucket `key` and user bucket `user` (0: none) starts
  // waiting, or stops.
  void join(std::size_t key, std::size_t user) noexcept;
  void leave(std::size_t key, std::size_t user) noexcept;

  // Whether anyone waits now.
  [[nodiscard]] bool anyone_waits() const noexcept { return count() > 0; }
  // Whether an owner of another key than `key` waits now.
  [[nodiscard]] bool other_key_waits(std::size_t key) const noexcept;
  // Whether another verified user of `key` than `user` waits now. The key's
  // work for no verified user is no other user: it may be this very user's
  // request before its token was checked, and it counts as its key waiting,
  // for the shares of other keys. Two users whose buckets meet are one user
  // here, as they hold one part of the pool.
  [[nodiscard]] bool other_user_waits(std::size_t key, std::size_t user) const noexcept;
  // How many wait now.
  [[nodiscard]] std::size_t count() const noexcept { return all_.load(std::memory_order_acquire) & kCount; }

 private:
  // `all_`: how many wait (its low 32 bits), how many joins and leaves are
  // counting their buckets now (the next 16) and how many began so far (the
  // top 16, wrapping), so a reader can tell one came between its loads.
  static constexpr std::uint64_t kCount = 0xffffffffU;
  static constexpr std::uint64_t kBusy = std::uint64_t{1} << 32U;
  static constexpr std::uint64_t kBusyMask = std::uint64_t{0xffff} << 32U;
  static constexpr std::uint64_t kBegun = std::uint64_t{1} << 48U;
  // `answer(waiting)` with the buckets read while no join or leave counted
  // them; false while nobody waits, or when they never settle (a few tries).
  template <class Answer>
  [[nodiscard]] bool steady(Answer answer) const noexcept;

  std::atomic<std::uint64_t> all_{0};
  std::array<std::atomic<std::uint32_t>, kKeySlots> by_key_{};
  // Of each key's waiters, those for a verified user.
  std::array<std::atomic<std::uint32_t>, kKeySlots> users_of_key_{};
  std::array<std::atomic<std::uint32_t>, kUserSlots> by_user_{};
};

}  // namespace vesk::host::runtime
