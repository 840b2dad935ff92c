#pragma once
// The one rule every pool of bytes is shared by: the memory budget's bytes
// and the spool's bytes on disk (the counted bounds, document conversions
// and sandbox runs among them, are FairQueue's units, sized by the same
// split: ShareBounds::of_counts). A pool has a total that always binds; a
// client key's share of it, and a verified user's part of its key's share,
// which are claims, not caps: they bind only while another owner is waiting
// for that pool's room now (CurrentWaiters), so one key alone may use all of
// it and gives way as others arrive, and stops giving way the moment they
// leave. Callers no check verified yet have a pool of their own, a part of
// the total that always binds, split by address the way the total is split
// by key: whatever they send, verified keys keep the rest.
//
// A pool counts what its owners hold in its own way (atomics, or under its
// lock) and asks this rule about each ask: is it past the total, past the
// unverified pool, past a share or part while another waits, or can it never
// fit at all. A refusal answered at once waits for nothing and so claims
// nothing: only a caller that sleeps for the pool's room joins its waiters
// (waiter_joins, for exactly as long as it sleeps). The rule also words a
// refusal (one text for each kind, naming the pool and the setting that
// bounds it), throws it (WorkRefused: 503 with Retry-After at the edges, 413
// for what can never fit), counts it at the pool's load-shedding points and
// logs it at most every 10 s.
//
// Keys, users within their key and addresses are hashed to fixed tables of
// buckets; two that share a bucket share one share, which can only refuse
// early, never late.

#include "host/runtime/load_shedding.hpp"
#include "host/runtime/permit.hpp"
#include "host/runtime/rate_gate.hpp"
#include "host/runtime/current_waiters.hpp"
#include "host/runtime/work_stopped.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::host::runtime {

// `of` scaled by `part / whole`: all of `of` when `part` is all of `whole`
// or more (or there is no whole). How every bound is cut from another.
[[nodiscard]] std::size_t in_proportion(std::size_t part, std::size_t whole, std::size_t of) noexcept;

// A pool's bounds, in its own unit (bytes, or work at once).
struct ShareBounds {
  std::size_t total = 0;        // all owners together; always binds
  std::size_t per_key = 0;      // one key while others wait
  std::size_t per_user = 0;     // one verified user of a key while the key's others wait
  std::size_t unverified = 0;   // all unverified callers together; always binds
  std::size_t per_address = 0;  // one address of those while other addresses (or keys) wait

  // Bytes: an address's part of the unverified pool is to the pool what a
  // key's share is to the total; the pool is no larger than the total.
  [[nodiscard]] static ShareBounds of_bytes(std::size_t total, std::size_t per_key, std::size_t per_user,
                                            std::size_t unverified) noexcept;
  // `capacity` pieces of work at once split as `like` splits its total, each
  // bound at least one, so no owner is ever shut out for good.
  [[nodiscard]] static ShareBounds of_counts(std::size_t capacity, const ShareBounds& like) noexcept;
};

// What a pool is called where it refuses.
struct ShareNames {
  std::string_view what;            // what a key holds a share of: "memory", "spool"
  std::string_view setting;         // the setting of the total: VESK_MEMORY_BUDGET_MB, VESK_SPOOL_MB...
  std::string_view share_settings;  // the setting a key's share and a user's part are named by
  std::string_view log_title;       // how the log line of its refusals begins
  ShedAt total_point, key_point, user_point, unverified_point;
};

// What one owner holds of a pool before an ask, as the pool counts it.
struct Holding {
  std::size_t key = 0;   // its key's bucket, or its address's part of the unverified pool
  std::size_t user = 0;  // its verified user's part of the key's share
};

// How an ask is weighed against a share. A growth is past it when what it
// adds passes the share; a look ahead (new work, or a whole declared before
// any of it is held) only when the owner already holds some of it, so one
// piece larger than a share still goes ahead once.
enum class ShareAsk : std::uint8_t { growth, look_ahead };

class FairShare {
 public:
  static constexpr std::size_t kKeyBuckets = 1024;
  static constexpr std::size_t kAddressBuckets = 1024;  // owner buckets from kKeyBuckets on
  static constexpr std::size_t kOwnerBuckets = kKeyBuckets + kAddressBuckets;
  static constexpr std::size_t kUserBuckets = 4096;
  // A bound that never binds; a quarter of the range, so sums of a few
  // bounds and counts never wrap.
  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1) / 4;

  // Unbounded until set_bounds.
  explicit FairShare(const ShareNames& names);

  void set_bounds(const ShareBounds& bounds) noexcept;
  [[nodiscard]] std::size_t total() const noexcept { return total_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t per_key() const noexcept { return per_key_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t per_user() const noexcept { return per_user_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t unverified() const noexcept { return unverified_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t per_address() const noexcept { return per_address_.load(std::memory_order_relaxed); }
  [[nodiscard]] ShareBounds bounds() const noexcept;
  // What `owner`'s key bucket may hold while others wait: a key's share, or
  // an address's part of the unverified pool.
  [[nodiscard]] std::size_t share_of(MemoryOwner owner) const noexcept;

  // The bucket of a client key; never 0.
  [[nodiscard]] static std::size_t key_bucket(std::string_view key) noexcept;
  // Whose the work of a verified client key is when done for its verified
  // user `user` (empty: for no verified user, the key's share alone).
  [[nodiscard]] static MemoryOwner owner_of(std::string_view client_key, std::string_view user) noexcept;
  // Whose the work of a caller no check verified is: its address's part of
  // the unverified pool. `address`: one text for every spelling of one caller.
  [[nodiscard]] static MemoryOwner address_owner(std::string_view address) noexcept;
  [[nodiscard]] static bool is_unverified(MemoryOwner owner) noexcept { return owner.key >= kKeyBuckets; }

  // --- the rule ---
  // All a permit of `owner` would hold can never fit: larger_than_budget past
  // the total, larger_than_unverified_pool past the pool of an unverified
  // owner. A share binds only while others wait, so nothing is too large
  // for being larger than one.
  [[nodiscard]] PermitRefusal never_fits(MemoryOwner owner, std::size_t held_after) const noexcept;
  // `total` when `held` of all owners (counted up to now) and `wanted` more
  // pass `bound` (the total, or the total and a reserve); for new work (no
  // `wanted`), when `held` fills it.
  [[nodiscard]] PermitRefusal past_total(MemoryOwner owner, std::size_t held, std::size_t wanted,
                                         std::size_t bound) const noexcept;
  // `unverified` when `owner` is an address and the unverified pool, holding
  // `held`, has no room for `wanted` more (for new work: holding it all).
  [[nodiscard]] PermitRefusal past_pool(MemoryOwner owner, std::size_t held, std::size_t wanted) const noexcept;
  // `key` (an address: `unverified`) or `user` when `owner`, holding `held`,
  // would pass its key's share or its user's part with `wanted` more while
  // another owner waits.
  [[nodiscard]] PermitRefusal past_share(MemoryOwner owner, Holding held, std::size_t wanted, ShareAsk ask) const noexcept;
  // Whether `owner`, holding `held` (and all unverified callers `pool_held`),
  // stays within its share and part with `wanted` (at least one) more,
  // whether others wait or not. Work of no key never is.
  [[nodiscard]] bool within_share(MemoryOwner owner, Holding held, std::size_t pool_held,
                                  std::size_t wanted) const noexcept;
  // What `owner` may still take within its share and part (an address: and
  // within the unverified pool), whether others wait or not. Work of no key:
  // the total.
  [[nodiscard]] std::size_t room_within_share(MemoryOwner owner, Holding held, std::size_t pool_held) const noexcept;
  // `owner` starts sleeping for the pool's room, or stops: while it does,
  // the others' shares and parts bind (a verified owner among the waiters;
  // an unverified one among its pool's only, as a verified key's share never
  // binds for it). Called for exactly as long as it sleeps: the pool's own
  // wait registers it (MemoryBudget::Waiting).
  void waiter_joins(MemoryOwner owner) noexcept;
  void waiter_leaves(MemoryOwner owner) noexcept;
  // Whether anyone waits for this pool's room now.
  [[nodiscard]] bool anyone_waits() const noexcept {
    return waiters_.anyone_waits() || pool_waiters_.anyone_waits();
  }
  // Who waits now, which makes the shares bind (the unverified among them
  // are kept apart).
  [[nodiscard]] const CurrentWaiters& waiters() const noexcept { return waiters_; }

  // --- telling a refusal ---
  // Its text, naming the pool and the setting that bounds it; it never changes.
  [[nodiscard]] std::string text(PermitRefusal refusal) const;
  // A pool of bytes's text, which never changes.
  [[nodiscard]] std::string_view bytes_text(PermitRefusal refusal) const noexcept;
  [[nodiscard]] StopReason reason_of(PermitRefusal refusal) const noexcept;
  // Throws its WorkRefused.
  [[noreturn]] void refuse(PermitRefusal refusal) const;
  // Counts it at its load-shedding point and logs one at most every 10 s,
  // with the count refused since the last line: `held` of the total held
  // now, `refused_what` the kind of work refused ("request bodies").
  void report(PermitRefusal refusal, std::size_t held, std::string_view refused_what) noexcept;

 private:
  const ShareNames names_;  // a copy: a pool may be made from a temporary's names
  std::array<std::string, 7> bytes_texts_;
  std::atomic<std::size_t> total_;
  std::atomic<std::size_t> per_key_;
  std::atomic<std::size_t> per_user_;
  std::atomic<std::size_t> unverified_;
  std::atomic<std::size_t> per_address_;
  CurrentWaiters waiters_;
  // Unverified callers waiting for room: they make other addresses' parts
  // of the pool bind, never a verified key's share.
  CurrentWaiters pool_waiters_;
  RefusalTally tally_{std::chrono::seconds(10)};
};

}  // namespace vesk::host::runtime
