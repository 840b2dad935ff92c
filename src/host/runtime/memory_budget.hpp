#pragma once
// One account of the bytes the server holds for its callers: bodies being
// received, parsed values, answers not yet sent, outside answers being read,
// SQL results, conversion output, and what each open connection holds of its
// own (counted against the total alone: it is nobody's work). Each kind is counted against one budget for
// the process, against the share of it one client key may hold, and within
// a key against the part of that share one of its users may hold (a
// platform's key carries many users: they are the callers that share).
//
// The budget always binds. A key's share and a user's part of it are claims,
// not caps: they bind only while another owner is waiting for room now
// (asleep in wait_to_grow, or held as a Waiting: CurrentWaiters), so one key
// alone on the server may hold the whole budget, and gives way as others
// arrive: while another key waits, a key past its share is refused until it
// is back within it, and likewise a user past its part while another user of
// its key waits; the moment they stop waiting, nothing binds but the total.
// A caller refused at once, that does not wait, makes nothing bind.
// Nothing held is taken back for being slow: what waits on a slow peer (a
// body past its small first piece while it arrives, an answer its reader
// does not take) waits on disk (spool.hpp), not here.
//
// Work that holds next to nothing, of a key within its share (or an address
// within its part of the pool), is not kept waiting by bytes another key
// holds: past the total there is a small reserve for it (a sixteenth of the
// budget), so a key alone that filled the budget does not lock every other
// caller out until its work ends.
//
// Callers no check has verified yet (keyless routes, bodies before the key
// check) count against a pool of their own, a part of the budget
// (VESK_MEMORY_UNVERIFIED_PERCENT) that always binds, split by address the
// way the budget is split by key: whatever they send, verified keys keep the
// rest. The user part counts only for a verified user: until its token is
// checked, a caller's work counts against its key alone.
//
// Past a bound new work of that kind is refused (StopReason::memory_full)
// while what was admitted finishes: the decision is made from counts, never
// left to the allocator. Counting is a few atomic additions: no lock and no
// allocation, so every request can afford it. What binds when is the rule
// every pool shares (fair_share.hpp); the budget counts, and adds the reserve
// and the wait for room.

#include "host/runtime/cpu_steps.hpp"
#include "host/runtime/descriptor_count.hpp"
#include "host/runtime/fair_share.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/permit.hpp"
#include "host/runtime/current_waiters.hpp"
#include "host/runtime/work_stopped.hpp"
#include "json/arena_growth.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::host {
class ConfigService;
}

namespace vesk::host::runtime {

// How a bound is shared, whatever it bounds (the memory budget, the spool):
// its total, the part of it one key may hold while others wait, the part of
// that one of the key's users may, and the part all unverified callers may.
struct ShareSettings {
  std::size_t total_bytes = 0;
  // VESK_MEMORY_KEY_SHARE_PERCENT (default 50): the part of the bound one
  // client key may hold while others wait, and the part of a key's share one
  // of its users may hold while the key's other users wait; within the
  // unverified pool, the part one address may hold while other addresses wait.
  std::size_t key_share_percent = 50;
  // VESK_MEMORY_UNVERIFIED_PERCENT (default 25): the part of the bound all
  // callers without a verified key may hold together.
  std::size_t unverified_percent = 25;

  [[nodiscard]] std::size_t per_key_bytes() const noexcept { return total_bytes * key_share_percent / 100; }
  [[nodiscard]] std::size_t per_user_bytes() const noexcept { return per_key_bytes() * key_share_percent / 100; }
  [[nodiscard]] std::size_t unverified_bytes() const noexcept { return total_bytes * unverified_percent / 100; }
};

// Read once at start. total_bytes is VESK_MEMORY_BUDGET_MB: bytes held for
// callers, all kinds and keys together. Default: a quarter of the machine's
// memory (or of the control group's limit when that is lower), at most 2 GiB.
struct MemoryBudgetSettings : ShareSettings {
  // Throws VeskException naming the setting for a value out of range.
  [[nodiscard]] static MemoryBudgetSettings from_config(const ConfigService& config);
  // A quarter of MemTotal or of the control group's memory limit, whichever
  // is lower, and no more than 2 GiB: the counted bytes are what callers ask
  // for, and the allocator, the parse of what is admitted and the server's
  // own work come on top. At least 64 MiB.
  [[nodiscard]] static std::size_t machine_default_bytes();
  // The same from the figures given (0: unknown).
  [[nodiscard]] static std::size_t default_bytes(std::size_t machine_bytes, std::size_t group_bytes) noexcept;
};

// What the connection a request came on holds of its own for as long as
// the request is under way (web::kConnectionOwnBytes): room none of that
// request's work can ever be given. So what can never fit, a body or a body
// and its parse, is weighed beside it, and refused 413 rather than as busy
// for room only its own connection's end would leave.
inline constexpr std::size_t kRequestConnectionBytes = 6 * 1024;

class MemoryBudget final : public PermitPool {
 public:
  static constexpr std::size_t kKeyBuckets = FairShare::kKeyBuckets;
  static constexpr std::size_t kAddressBuckets = FairShare::kAddressBuckets;  // key buckets from kKeyBuckets on
  static constexpr std::size_t kUserBuckets = FairShare::kUserBuckets;
  static constexpr std::size_t kWholeBudget = static_cast<std::size_t>(-1);
  // A permit holding at most this much holds next to nothing: the reserve
  // past the total serves it for an owner within its share.
  static constexpr std::size_t kNextToNothing = 64 * 1024;
  // The reserve is this part of the total.
  static constexpr std::size_t kReserveDivisor = 16;

  // `unverified_bytes`: the pool of callers no check verified (all of the
  // budget when left out); one address's part of it is to the pool what a
  // key's share is to the budget.
  MemoryBudget(std::size_t total_bytes, std::size_t per_key_bytes, std::size_t per_user_bytes,
               std::size_t unverified_bytes = kWholeBudget);
  // Another bound shared by the same arithmetic, refusing in its own names
  // (the spool's bytes on disk), with no bound until set_limits.
  explicit MemoryBudget(const ShareNames& names);

  // New bounds; what is counted stays counted.
  void set_limits(std::size_t total_bytes, std::size_t per_key_bytes, std::size_t per_user_bytes,
                  std::size_t unverified_bytes = kWholeBudget) noexcept;
  void set_limits(const ShareSettings& settings) noexcept;

  // Counts `bytes` unless that would pass the total (or the unverified pool),
  // or the key's share or the user's part of it while others wait.
  [[nodiscard]] PermitRefusal try_take(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept;
  // Counts `bytes` whatever the bounds: for bytes that already exist (an
  // answer made by admitted work), which refusing would not free.
  void take(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept override;
  void give_back(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept override;
  // A permit's growth: refused as larger than the budget (or the unverified
  // pool) when all the permit would hold can never fit, else try_take; a
  // refusal is reported (report_refusal).
  [[nodiscard]] PermitRefusal admit_growth(MemoryOwner owner, HeldFor kind, std::size_t bytes,
                                           std::size_t held_after) noexcept override;
  // The growth of work whose share was weighed once, at its admission (a
  // request body's spool file): as admit_growth, but never refused for a
  // share or a part, only when all it would hold can never fit or the total
  // (or the unverified pool) has no room. Two owners each past its share,
  // each refused as the other waits, would otherwise stop each other for
  // good; at the total the one refused gives its room back and the other
  // goes on.
  [[nodiscard]] PermitRefusal admit_growth_of_admitted(MemoryOwner owner, HeldFor kind, std::size_t bytes,
                                                       std::size_t held_after) noexcept;
  // Grows `held` by `bytes` as admitted work (admit_growth_of_admitted) when
  // it is a permit of a memory budget, else as Permit::grow does; throws the
  // refusal (WorkRefused).
  static void grow_admitted_work(Permit& held, std::size_t bytes);
  [[noreturn]] void refuse(PermitRefusal refusal) const override;
  // Whether all a permit of `owner` would hold (`held_after`) can never fit:
  // larger_than_budget past the total, larger_than_unverified_pool past the
  // pool of an owner no check verified. A share binds only while others
  // wait, so what is larger than a share may still fit once they are served.
  [[nodiscard]] PermitRefusal never_fits(MemoryOwner owner, std::size_t held_after) const noexcept;
  // never_fits for `held` (a permit of a memory budget; of another pool:
  // none) grown by `more` and `beside` bytes held with it, reported as a
  // refusal of its kind when it can never fit: what one piece of work holds
  // in two permits at once (a parse and its text) weighed as one.
  [[nodiscard]] static PermitRefusal never_fits_beside(const Permit& held, std::size_t more,
                                                       std::size_t beside) noexcept;
  // What admit_growth would answer for `bytes` in one piece of an owner
  // holding nothing of them yet, counting nothing and drawing on no reserve:
  // for a whole to come (a body's declared length) before any of it is held.
  // Of the whole, `held_of_it` may be held already (a body's pieces come in,
  // counted as they come): only the rest is weighed against what all owners
  // hold, which counts those. `beside`: what its caller holds all the while
  // that none of its work can ever have (its connection's own bytes), weighed
  // with the whole for whether it can never fit, so that what is 413 and
  // what may be served are told by one figure.
  [[nodiscard]] PermitRefusal room_for_whole(MemoryOwner owner, std::size_t bytes, std::size_t held_of_it = 0,
                                             std::size_t beside = 0) noexcept;
  // The one admission of new work that declares the whole it will hold
  // before holding any (a body's length): never_fits, then admit, then
  // room_for_whole's room, each asked once; the first refusal is answered.
  [[nodiscard]] PermitRefusal admit_whole(MemoryOwner owner, std::size_t bytes) noexcept;
  // Grows `held` (a permit of this budget) by `bytes` once they fit with
  // `keep_free()` bytes of the total still free, sleeping meanwhile until
  // one of its events: room given back (give_back, room_given_back,
  // set_limits), its requester's peer stirring (`socket`, watched while it
  // waits: HangUpWatch), `until`, or the moment the share that refused it
  // stops binding (the waiters it yields to stop waiting). It never wakes just
  // to ask: `look` (which throws to end the wait: its requester left) is
  // called once at its start and after each wake. The bytes are taken in
  // one step against that bound, so nothing admitted ever passes it.
  // Never fits (with what the connection of a requester watched at `socket`
  // holds of its own beside it: kRequestConnectionBytes): refused at once;
  // so is (as `total`) what does not fit beside
  // the memory open connections hold of their own alone, which no work's
  // end gives back. Else the last refusal once `until` passes.
  // The first refusal is reported. While it sleeps for room (the total, the
  // unverified pool, or the room kept free) it is among the waiters, so the
  // others' shares bind until it is served or gives up; held back by a share
  // or part of its own, it yields instead and claims nothing of others (two
  // owners each past its share would otherwise hold each other back until
  // both ran out of time).
  // The watch's descriptor counts in the slot `socket_slot` gives
  // (Requester::socket_slot); none to be had, the wait goes unwatched.
  [[nodiscard]] PermitRefusal wait_to_grow(Permit& held, std::size_t bytes, const std::function<std::size_t()>& keep_free,
                                           std::chrono::steady_clock::time_point until,
                                           const std::function<void()>& look, int socket = -1,
                                           const std::function<DescriptorSlot()>& socket_slot = {});
  // Wakes wait_to_grow's waiters for room made other than by give_back
  // (what their keep_free() answers fell).
  void room_given_back() noexcept;
  // Waiting in wait_to_grow now.
  [[nodiscard]] std::size_t room_waiters() const noexcept { return room_waiters_.load(); }
  // How often those waiters were woken so far: each wake is one of their
  // events, never a look on a clock.
  [[nodiscard]] std::uint64_t room_wakes() const noexcept { return room_wakes_.load(); }
  // The text a refusal answers with, naming the setting that bounds it.
  [[nodiscard]] std::string_view refusal_text(PermitRefusal refusal) const noexcept;
  // Whether `owner` may hold `bytes` more, counting nothing: `key` or `user`
  // (`unverified` for an address) when that would pass the key's share or the
  // user's part while others wait, which one holding nothing yet never does
  // (one answer larger than a share still goes out); for new work (no
  // bytes), when the owner is past its share or part already.
  [[nodiscard]] PermitRefusal room_for(MemoryOwner owner, std::size_t bytes) noexcept;
  // What `owner` may still take within its key's share and its user's part
  // (an address: within its part of the unverified pool, and the pool within
  // its bound), whether others wait or not. Work of no key: all of it.
  [[nodiscard]] std::size_t room_within_share(MemoryOwner owner) const noexcept;
  // Whether `owner` may start new work, counting nothing: the admission of a
  // request before its route runs. `total` (or `unverified`) when the budget
  // (or the unverified pool) is full, unless the owner is within its share
  // and the reserve has room; else room_for(owner, 0).
  [[nodiscard]] PermitRefusal admit(MemoryOwner owner) noexcept;

  [[nodiscard]] std::size_t total_bytes() const noexcept { return rule_.total(); }
  [[nodiscard]] std::size_t per_key_bytes() const noexcept { return rule_.per_key(); }
  [[nodiscard]] std::size_t per_user_bytes() const noexcept { return rule_.per_user(); }
  [[nodiscard]] std::size_t unverified_bytes() const noexcept { return rule_.unverified(); }
  [[nodiscard]] std::size_t per_address_bytes() const noexcept { return rule_.per_address(); }
  // The bounds as the rule weighs them (a pool of counts splits itself alike).
  [[nodiscard]] ShareBounds bounds() const noexcept { return rule_.bounds(); }
  [[nodiscard]] std::size_t reserve_bytes() const noexcept;
  [[nodiscard]] std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t used(HeldFor kind) const noexcept;
  [[nodiscard]] std::size_t used_unverified() const noexcept { return unverified_used_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t used_by_key(std::size_t key_bucket) const noexcept;
  [[nodiscard]] std::size_t used_by_user(std::size_t user_bucket) const noexcept;

  // Who waits for room now, which makes the shares bind.
  [[nodiscard]] const CurrentWaiters& waiters() const noexcept { return rule_.waiters(); }
  [[nodiscard]] const FairShare& rule() const noexcept { return rule_; }

  // One owner among this budget's waiters for as long as it lives: the
  // others' shares bind meanwhile, and a wait they hold back is woken as it
  // goes. wait_to_grow holds one while it sleeps; any other place a caller
  // sleeps for this budget's room holds one likewise.
  class Waiting {
   public:
    Waiting() noexcept = default;
    ~Waiting() { leave(); }
    Waiting(Waiting&& other) noexcept { *this = std::move(other); }
    Waiting& operator=(Waiting&& other) noexcept;
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    // Whether it is among the waiters now.
    [[nodiscard]] bool counts() const noexcept { return budget_ != nullptr && counted_; }
    // Stops waiting, and wakes the waits it held back.
    void leave() noexcept;

   private:
    friend class MemoryBudget;
    Waiting(MemoryBudget& budget, MemoryOwner owner, bool counts) noexcept;
    // Among the waiters or not, as `counts` says; answers whether it left
    // (the waits it held back are then for its holder to wake).
    bool count(bool counts) noexcept;

    MemoryBudget* budget_ = nullptr;
    MemoryOwner owner_{};
    bool counted_ = false;
  };
  // `owner` waits for room from now until the Waiting goes.
  [[nodiscard]] Waiting wait_for_room(MemoryOwner owner) noexcept { return Waiting(*this, owner, true); }

  // Owners, as FairShare buckets them. `address`: as address_share_key
  // (web) gives it, one text for every spelling of one caller.
  [[nodiscard]] static std::size_t key_bucket(std::string_view key) noexcept { return FairShare::key_bucket(key); }
  [[nodiscard]] static MemoryOwner owner_of(std::string_view client_key, std::string_view user) noexcept {
    return FairShare::owner_of(client_key, user);
  }
  [[nodiscard]] static MemoryOwner address_owner(std::string_view address) noexcept {
    return FairShare::address_owner(address);
  }
  [[nodiscard]] static bool is_unverified(MemoryOwner owner) noexcept { return FairShare::is_unverified(owner); }
  // A client key a check verified, not an address nor work of no key.
  [[nodiscard]] static bool is_verified(MemoryOwner owner) noexcept { return owner.key != 0 && !is_unverified(owner); }

  // Counts a refusal at its load-shedding point; logs one at most every
  // 10 s, with the count refused since the last line.
  void report_refusal(HeldFor kind, PermitRefusal refusal) noexcept;

 private:
  static constexpr std::size_t kOwnerBuckets = FairShare::kOwnerBuckets;

  // What `owner`'s key (or address) and user hold now.
  [[nodiscard]] Holding holding(MemoryOwner owner) const noexcept;
  // Whether `owner`, with `bytes` (at least one) more, stays within its
  // key's share and its user's part (an address: within its part of the
  // unverified pool, and the pool within its bound).
  [[nodiscard]] bool within_share(MemoryOwner owner, std::size_t bytes) const noexcept;
  // try_take with the total at `bound`; with `shares_bind` false, no share
  // or part refuses it (admit_growth_of_admitted).
  [[nodiscard]] PermitRefusal take_within(MemoryOwner owner, HeldFor kind, std::size_t bytes, std::size_t bound,
                                          bool shares_bind = true) noexcept;
  // A refusal of the total (at `bound`) of `owner`'s work, for `bytes`,
  // while connections bringing nothing hold memory: as much of theirs as is
  // lacking is taken back first (idle_holders.hpp; for work no check
  // verified, not those behind their pace), so what they hold never
  // refuses a caller's work. Answers the bytes given back: the ask is made
  // once more, against the bound raised by them. The room they made is
  // that work's: connections opened meanwhile (counted whatever the bounds,
  // as they exist) would otherwise take it first, and a peer re-opening
  // what is closed keeps every caller out.
  [[nodiscard]] std::size_t took_back_for(MemoryOwner owner, PermitRefusal refusal, std::size_t bytes,
                                          std::size_t bound) noexcept;
  // `wanted` bytes against `bound`: as many as are lacking are taken back
  // from connections bringing nothing, when they hold that many. Answers
  // the bytes given back.
  [[nodiscard]] std::size_t took_back_past(std::size_t wanted, std::size_t bound, bool for_verified) noexcept;
  // room_for_whole past its never_fits.
  [[nodiscard]] PermitRefusal whole_fits(MemoryOwner owner, std::size_t bytes) noexcept;
  // admit_growth, with or without the shares.
  [[nodiscard]] PermitRefusal admit_growth_under(MemoryOwner owner, HeldFor kind, std::size_t bytes,
                                                 std::size_t held_after, bool shares_bind) noexcept;
  // Whether a wait refused `refusal` for `bytes` waits for the pool's room
  // (the total, the room kept free, the unverified pool), not for a share
  // or part of its own.
  [[nodiscard]] bool waits_for_room(PermitRefusal refusal, std::size_t bytes) const noexcept;
  // Wakes the waiters of wait_to_grow, when there are any: a give-back's
  // cost while nobody waits is one load.
  void wake_room_waiters() noexcept;

  // The bounds, who waits, and how a refusal is told.
  FairShare rule_;
  // Whether what it counts is memory (not the spool's bytes on disk): what
  // is given back is then told to the allocator (note_freed).
  bool counts_memory_ = false;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> unverified_used_{0};
  std::array<std::atomic<std::size_t>, kHeldForKinds> by_kind_{};
  std::array<std::atomic<std::size_t>, kOwnerBuckets> by_key_{};
  std::array<std::atomic<std::size_t>, kUserBuckets> by_user_{};
  std::atomic<std::size_t> room_waiters_{0};
  std::atomic<std::uint64_t> room_wakes_{0};
  ThreadMutex room_mutex_;
  Condition room_;
};

// The process's budget: unlimited until the server installs its settings.
[[nodiscard]] MemoryBudget& memory_budget();
void configure_memory_budget(const MemoryBudgetSettings& settings);

// Whose bytes the work running here holds (none: {0, 0}). Follows the fiber
// from carrier to carrier and into the items of its fan-outs.
[[nodiscard]] MemoryOwner current_memory_owner() noexcept;

// The one admission of a request's work, once its caller is verified and
// before its route runs: throws WorkRefused (throw_permit_refusal) when the
// budget is full, or the owner's held bytes fill its share or part while
// others wait (MemoryBudget::room_for).
void admit_work(MemoryOwner owner = current_memory_owner());

// Makes `owner` the current one until destroyed (then the previous one).
class MemoryOwnerScope {
 public:
  explicit MemoryOwnerScope(MemoryOwner owner) noexcept;
  ~MemoryOwnerScope();
  MemoryOwnerScope(const MemoryOwnerScope&) = delete;
  MemoryOwnerScope& operator=(const MemoryOwnerScope&) = delete;

 private:
  MemoryOwner previous_;
};

// Counts what a parse's arena takes on `held` as it takes it; past the
// budget the parse stops with the refusal (throw_permit_refusal). The parse
// of a large body is long CPU work over what a caller sent, so each step of
// growth is also a step of its pacing (cpu_steps.hpp): it takes its turns,
// and stops once its requester is gone.
//
// `beside` (may be null) counts what the same work holds beside the parse
// until the parse is done: the text being parsed, read to its end. The two
// are held at once, so it is their sum that may never fit: a parse whose
// growth takes it past the budget (or an unverified caller's pool) is
// refused as never fitting (413), at once, rather than as busy (503) for a
// room no other caller could ever leave it. A parse beside a body it was
// given grows as admitted work: shares weighed the body, with room for its
// parse, when it was let in; only the total binds it then.
class CountedGrowth final : public json::ArenaGrowth {
 public:
  explicit CountedGrowth(Permit& held, const Permit* beside = nullptr) noexcept : held_(held), beside_(beside) {}
  void admit(std::size_t bytes) override;

 private:
  Permit& held_;
  const Permit* beside_;
  CpuSteps steps_;
};

// Throws WorkRefused for a refusal of the memory budget: memory_full for what
// may fit later, memory_never_fits for what never can, with
// permit_refusal_text's words (MemoryBudget::refuse).
[[noreturn]] void throw_permit_refusal(PermitRefusal refusal);
// The reason a refusal stops work with, and its text, which names the setting
// that bounds it (for answers made without throwing).
[[nodiscard]] StopReason stop_reason_of(PermitRefusal refusal) noexcept;
[[nodiscard]] std::string_view permit_refusal_text(PermitRefusal refusal) noexcept;

}  // namespace vesk::host::runtime
