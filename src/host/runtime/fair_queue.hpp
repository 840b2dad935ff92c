#pragma once
// One fair queue for a bounded count of units that requests hold (threads of
// a lane, the server's database connections, places among the requests under
// way): every such bound is shared between owners by this one discipline.
//
// - A unit free now goes to whoever asks: one owner alone may take them all.
// - Once all are taken, a unit that frees goes to the waiting owner holding
//   fewest (then the user of that key holding fewest, then the one waiting
//   longest), never to a newcomer: with K owners waiting, each converges to
//   at least its 1/K of the bound (max-min fairness), however many units one
//   of them asked for. A share binds only while others are queued now.
// - Past the bound a small reserve (reserve_of the bound) serves at once an
//   owner holding less than its share of the bound; no owner holds more
//   than one unit of it, so one small tenant cannot take all of it.
// - A waiter has its deadline (its operation's time, capped by the bound's
//   own wait) and each owner a bounded room of waiters; past either it is
//   refused (WorkRefused, StopReason::permits_taken: 503 with Retry-After),
//   its text naming the bound and its setting. A requester that hangs up
//   while it waits leaves the queue.
// - What a waiter holds while it waits (its fiber's stack, its buffers) is
//   counted in the memory budget as its owner's, so thousands of waiters are
//   refused for memory before they pass the budget.
//
// Owners are the memory budget's (MemoryOwner: a verified key and its user,
// or an address no check verified), hashed to FairShare's buckets.

#include "host/runtime/fair_share.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/permit.hpp"
#include "host/runtime/rate_gate.hpp"
#include "host/runtime/thread_safety.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::host::runtime {

class FairQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // What a waiter is reckoned to hold while it waits: the pages of its
  // fiber's stack it touched and the buffers of its request (measured at
  // 22-24 KiB a waiting route).
  static constexpr std::size_t kWaiterBytes = 24 * 1024;

  struct Spec {
    ShedAt point;              // where its bound and refusals are listed; its setting names it
    std::string what;          // the units, as a refusal names them ("SQL lane threads")
    std::size_t capacity = 1;  // the bound (at least one)
    // How long a waiter waits at most, whatever its operation's time.
    std::chrono::milliseconds longest_wait{std::chrono::seconds(30)};
    // Waiters one owner may have at once (0: as many as the bound).
    std::size_t room_per_owner = 0;
    // Whether a waiter's memory counts in the budget (off for work that
    // waits on a thread of its own, which the budget does not hold).
    bool count_waiters = true;
    // Whether units past the bound serve owners under their share at once
    // (off where each unit is a thing there are only `capacity` of).
    bool reserve = true;
    // Whether callers no check verified hold together no more than their
    // pool's part of the bound (the memory budget's unverified part of its
    // total), so whatever they start verified keys keep the rest.
    bool unverified_pool = false;
  };

  // One unit held; given back when it goes (to the next waiter in turn).
  class Unit {
   public:
    Unit() noexcept = default;
    ~Unit() { release(); }
    Unit(Unit&& other) noexcept { *this = std::move(other); }
    Unit& operator=(Unit&& other) noexcept;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    void release() noexcept;
    [[nodiscard]] explicit operator bool() const noexcept { return queue_ != nullptr; }
    [[nodiscard]] MemoryOwner owner() const noexcept { return owner_; }
    // Taken from the reserve past the bound.
    [[nodiscard]] bool from_reserve() const noexcept { return from_reserve_; }

   private:
    friend class FairQueue;
    Unit(FairQueue* queue, MemoryOwner owner, bool from_reserve) noexcept
        : queue_(queue), owner_(owner), from_reserve_(from_reserve) {}
    FairQueue* queue_ = nullptr;
    MemoryOwner owner_{};
    bool from_reserve_ = false;
  };

  explicit FairQueue(Spec spec);
  ~FairQueue();
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // A unit now, or none: never waits (nobody behind it is passed over).
  [[nodiscard]] std::optional<Unit> try_take(MemoryOwner owner);
  // A unit now, or once it is this owner's turn, waiting (as a fiber waits)
  // until `deadline` at most (capped by the bound's longest wait; and while
  // the current requester is there). WorkRefused (permits_taken) when its
  // owner's waiting room is full or the wait ran out; memory_full when the
  // budget has no room for the waiter; RequesterStopped when its requester
  // hung up or ran out of time meanwhile.
  [[nodiscard]] Unit take(MemoryOwner owner, std::optional<Clock::time_point> deadline = std::nullopt);

  // Units held from now on at most; held ones beyond it are kept until given back.
  void set_capacity(std::size_t capacity);
  [[nodiscard]] std::size_t capacity() const;
  [[nodiscard]] std::size_t in_use() const;
  [[nodiscard]] std::size_t waiting() const;
  [[nodiscard]] std::size_t held_by(MemoryOwner owner) const;
  [[nodiscard]] std::size_t waiting_of(MemoryOwner owner) const;
  // Whether an owner other than `owner` waits now.
  [[nodiscard]] bool others_wait(MemoryOwner owner) const;
  // Whether a unit `owner` holds is another's turn: an owner other than
  // `owner` waits now holding fewer units than `owner` would without it.
  // Work that keeps its unit between uses (an idle connection) gives it back
  // then, rather than keep it for its own next use.
  [[nodiscard]] bool gives_way(MemoryOwner owner) const;
  // Units past the bound taken by owners holding less than their share.
  [[nodiscard]] static std::size_t reserve_of(std::size_t capacity) noexcept;
  [[nodiscard]] const std::string& what() const noexcept { return spec_.what; }
  [[nodiscard]] std::string_view setting() const noexcept;

  // The text of a refusal: its owner's waiting room full, or its wait ran out.
  [[nodiscard]] std::string room_full_text() const;
  [[nodiscard]] std::string waited_out_text(std::chrono::milliseconds waited) const;

 private:
  struct Waiter;

  // Whether `owner`, asking now, may take a unit at once, and whether from
  // the reserve; `bounds` is the pool's split, worked out on first need.
  [[nodiscard]] std::optional<bool> grantable(MemoryOwner owner, std::optional<ShareBounds>& bounds) const
      VESK_REQUIRES(mutex_);
  // As grantable, for an owner asking now rather than one waiting.
  [[nodiscard]] std::optional<bool> newcomer_grantable(MemoryOwner owner) const VESK_REQUIRES(mutex_);
  [[nodiscard]] ShareBounds bounds() const VESK_REQUIRES(mutex_);
  // `bounds`, worked out now if it was not yet.
  [[nodiscard]] const ShareBounds& split(std::optional<ShareBounds>& bounds) const VESK_REQUIRES(mutex_);
  void count_taken(MemoryOwner owner, bool from_reserve) VESK_REQUIRES(mutex_);
  void give_back(MemoryOwner owner, bool from_reserve) noexcept;
  // Hands units to waiters in turn while any may take one; the waiters to wake.
  void serve_waiters(std::vector<Waiter*>& woken) VESK_REQUIRES(mutex_);
  void leave_waiting(std::size_t at) VESK_REQUIRES(mutex_);
  [[noreturn]] void refuse(const std::string& text);
  [[nodiscard]] static std::size_t key_index(MemoryOwner owner) noexcept;
  [[nodiscard]] static std::size_t user_index(MemoryOwner owner) noexcept;

  const Spec spec_;
  SheddingPoint& point_;
  mutable ThreadMutex mutex_;
  std::size_t capacity_ VESK_GUARDED_BY(mutex_);
  std::size_t reserve_ VESK_GUARDED_BY(mutex_);
  std::size_t in_use_ VESK_GUARDED_BY(mutex_) = 0;
  std::size_t reserve_in_use_ VESK_GUARDED_BY(mutex_) = 0;
  std::size_t unverified_in_use_ VESK_GUARDED_BY(mutex_) = 0;
  std::uint64_t arrivals_ VESK_GUARDED_BY(mutex_) = 0;
  // Waiters in arrival order.
  std::vector<Waiter*> waiters_ VESK_GUARDED_BY(mutex_);
  // By owner bucket: units held, reserve units held, waiters; by user bucket:
  // units held. Sized once, so counting never allocates.
  std::vector<std::uint32_t> held_by_key_ VESK_GUARDED_BY(mutex_);
  std::vector<std::uint8_t> reserve_by_key_ VESK_GUARDED_BY(mutex_);
  std::vector<std::uint32_t> waiting_by_key_ VESK_GUARDED_BY(mutex_);
  std::vector<std::uint32_t> held_by_user_ VESK_GUARDED_BY(mutex_);
  // Owner buckets with a waiter now.
  std::size_t waiting_owners_ VESK_GUARDED_BY(mutex_) = 0;
  RefusalTally refused_{std::chrono::seconds(10)};
};

}  // namespace vesk::host::runtime
