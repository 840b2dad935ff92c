#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_owner.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/hang_up_watch.hpp"
#include "host/runtime/load_shedding.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20U;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 4;

// Both buckets of the current owner in the one fiber-local value: the key's
// in the low half, the user's in the high half (buckets are few).
FiberLocal& owner_of_fiber() {
  static FiberLocal local;
  return local;
}

constexpr unsigned kUserShift = 32;
static_assert(sizeof(std::uintptr_t) * 8 >= 2 * kUserShift);
static_assert(MemoryBudget::kUserBuckets < (std::uintptr_t{1} << kUserShift));
// The waiters keep key and user buckets in bits of one word.
static_assert(MemoryBudget::kKeyBuckets + MemoryBudget::kAddressBuckets <= (std::size_t{1} << RecentWaiters::kKeyBits));
static_assert(MemoryBudget::kUserBuckets <= (std::size_t{1} << RecentWaiters::kUserBits));


std::string_view kind_name(HeldFor kind) {
  switch (kind) {
    case HeldFor::request_body:
      return "request bodies";
    case HeldFor::parsed_value:
      return "parsed request values";
    case HeldFor::answer:
      return "answers not yet sent";
    case HeldFor::outside_answer:
      return "outside answers";
    case HeldFor::sql_result:
      return "SQL results";
    case HeldFor::conversion_output:
      return "conversion output";
  }
  return "bytes";
}

// The budget as a whole, one key's share of it, one user's part of that and
// the unverified pool, in the list of places that shed load.
constexpr BoundNames kMemoryNames{.what = "memory", .setting = "VESK_MEMORY_BUDGET_MB",
                                  .share_settings = "VESK_MEMORY_KEY_SHARE_PERCENT",
                                  .log_title = "Memory budget reached", .total_point = ShedAt::memory_total,
                                  .key_point = ShedAt::memory_key_share, .user_point = ShedAt::memory_user_part,
                                  .unverified_point = ShedAt::memory_unverified};
SheddingPoint& total_shed() noexcept { return shedding_point(kMemoryNames.total_point); }
SheddingPoint& key_shed() noexcept { return shedding_point(kMemoryNames.key_point); }
SheddingPoint& user_shed() noexcept { return shedding_point(kMemoryNames.user_point); }
SheddingPoint& unverified_shed() noexcept { return shedding_point(kMemoryNames.unverified_point); }

// The words of each refusal of a bound named `names`, by PermitRefusal.
std::array<std::string, 7> refusal_texts(const BoundNames& names) {
  const std::string what(names.what);
  const std::string setting(names.setting);
  const std::string shares(names.share_settings);
  std::array<std::string, 7> texts;
  const auto at = [&texts](PermitRefusal refusal) -> std::string& { return texts[static_cast<std::size_t>(refusal)]; };
  at(PermitRefusal::none) = at(PermitRefusal::total) =
      "The server's " + what + " for callers is full (" + setting + "); try again shortly";
  at(PermitRefusal::key) = "This client key holds its whole share of the server's " + what +
                           " while other callers wait (" + shares + "); try again shortly";
  at(PermitRefusal::user) = "This user of the client key holds its whole part of the key's share of the server's " +
                            what + " while the key's other users wait (" + shares + "); try again shortly";
  at(PermitRefusal::unverified) = "Callers without a verified client key hold all of the server's " + what +
                                  " they may hold (VESK_MEMORY_UNVERIFIED_PERCENT of " + setting +
                                  "); try again shortly, or send a valid key";
  at(PermitRefusal::larger_than_unverified_pool) =
      "This request needs more of the server's " + what +
      " than callers without a verified client key may hold (VESK_MEMORY_UNVERIFIED_PERCENT of " + setting +
      "); send it with a valid key";
  at(PermitRefusal::larger_than_budget) = "This request needs more of the server's " + what +
                                          " than all callers may hold (" + setting + "); it cannot succeed as sent";
  return texts;
}

// `part` of `whole` as `of` is of `whole_of` (all of it when `of` is all).
std::size_t in_proportion(std::size_t part, std::size_t whole, std::size_t of) noexcept {
  if (whole == 0 || part >= whole) return of;
  return static_cast<std::size_t>(static_cast<long double>(of) * static_cast<long double>(part) /
                                  static_cast<long double>(whole));
}

std::string_view refusal_reason(PermitRefusal refusal) {
  switch (refusal) {
    case PermitRefusal::key:
      return ", one key holding its whole share";
    case PermitRefusal::user:
      return ", one user of a key holding its whole part";
    case PermitRefusal::larger_than_budget:
      return ", one request asking for more than the budget";
    case PermitRefusal::unverified:
      return ", callers without a verified key holding their whole pool";
    case PermitRefusal::larger_than_unverified_pool:
      return ", one request without a verified key asking for more than their pool";
    case PermitRefusal::none:
    case PermitRefusal::total:
      break;
  }
  return "";
}

// MemTotal from /proc/meminfo, 0 when unknown.
std::size_t machine_memory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string name;
  std::size_t kib = 0;
  std::string unit;
  while (meminfo >> name >> kib >> unit) {
    if (name == "MemTotal:") return kib * 1024;
  }
  return 0;
}

// The memory limit of the control group this process runs in (cgroup v2 or
// v1), 0 when there is none.
std::size_t group_limit() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    std::string file;
    if (controllers.empty()) {
      file = "/sys/fs/cgroup" + path + "/memory.max";
    } else if (controllers.find("memory") != std::string::npos) {
      file = "/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes";
    } else {
      continue;
    }
    std::ifstream limit(file);
    std::string text;
    if (limit >> text && text != "max") {
      try {
        const unsigned long long bytes = std::stoull(text);
        // v1 writes a huge number for "no limit".
        if (bytes > 0 && bytes < (std::uint64_t{1} << 60U)) return static_cast<std::size_t>(bytes);
      } catch (const std::exception&) {
      }
    }
  }
  return 0;
}

}  // namespace

MemoryBudgetSettings MemoryBudgetSettings::from_config(const ConfigService& config) {
  MemoryBudgetSettings settings;
  const auto fallback_mb = static_cast<long>(machine_default_bytes() / kMiB);
  settings.total_bytes = static_cast<std::size_t>(positive_setting(config, "VESK_MEMORY_BUDGET_MB", fallback_mb)) * kMiB;
  const long percent = positive_setting(config, "VESK_MEMORY_KEY_SHARE_PERCENT", 50);
  if (percent > 100) {
    throw VeskException("VESK_MEMORY_KEY_SHARE_PERCENT must be a whole number from 1 to 100, got " +
                        std::to_string(percent));
  }
  settings.key_share_percent = static_cast<std::size_t>(percent);
  const long unverified = positive_setting(config, "VESK_MEMORY_UNVERIFIED_PERCENT", 25);
  if (unverified > 100) {
    throw VeskException("VESK_MEMORY_UNVERIFIED_PERCENT must be a whole number from 1 to 100, got " +
                        std::to_string(unverified));
  }
  settings.unverified_percent = static_cast<std::size_t>(unverified);
  return settings;
}

std::size_t MemoryBudgetSettings::machine_default_bytes() { return default_bytes(machine_memory(), group_limit()); }

std::size_t MemoryBudgetSettings::default_bytes(std::size_t machine_bytes, std::size_t group_bytes) noexcept {
  constexpr std::size_t kMost = std::size_t{2} << 30U;
  constexpr std::size_t kLeast = 64 * kMiB;
  std::size_t memory = machine_bytes;
  if (group_bytes > 0 && (memory == 0 || group_bytes < memory)) memory = group_bytes;
  if (memory == 0) return kMost;
  return std::clamp(memory / 4, kLeast, kMost);
}

MemoryBudget::MemoryBudget(std::size_t total_bytes, std::size_t per_key_bytes, std::size_t per_user_bytes,
                           std::size_t unverified_bytes)
    : names_(kMemoryNames),
      texts_(refusal_texts(names_)),
      total_(0),
      per_key_(0),
      per_user_(0),
      unverified_(0),
      per_address_(0) {
  set_limits(total_bytes, per_key_bytes, per_user_bytes, unverified_bytes);
}

MemoryBudget::MemoryBudget(const BoundNames& names)
    : names_(names), texts_(refusal_texts(names_)), total_(0), per_key_(0), per_user_(0), unverified_(0), per_address_(0) {
  set_limits(kUnlimited, kUnlimited, kUnlimited);
}

void MemoryBudget::set_limits(const ShareSettings& settings) noexcept {
  set_limits(settings.total_bytes, settings.per_key_bytes(), settings.per_user_bytes(), settings.unverified_bytes());
}

void MemoryBudget::set_limits(std::size_t total_bytes, std::size_t per_key_bytes, std::size_t per_user_bytes,
                              std::size_t unverified_bytes) noexcept {
  unverified_bytes = std::min(unverified_bytes, total_bytes);
  total_.store(total_bytes, std::memory_order_relaxed);
  per_key_.store(per_key_bytes, std::memory_order_relaxed);
  per_user_.store(per_user_bytes, std::memory_order_relaxed);
  unverified_.store(unverified_bytes, std::memory_order_relaxed);
  // An address's part of the pool is what a key's share is of the budget.
  per_address_.store(in_proportion(per_key_bytes, total_bytes, unverified_bytes), std::memory_order_relaxed);
  wake_room_waiters();
}

std::size_t MemoryBudget::share_of(MemoryOwner owner) const noexcept {
  return is_unverified(owner) ? per_address_bytes() : per_key_bytes();
}

std::size_t MemoryBudget::reserve_bytes() const noexcept { return total_bytes() / kReserveDivisor; }

bool MemoryBudget::within_share(MemoryOwner owner, std::size_t bytes) const noexcept {
  if (owner.key == 0) return false;
  const std::size_t wanted = std::max<std::size_t>(bytes, 1);
  if (used_by_key(owner.key) + wanted > share_of(owner)) return false;
  if (is_unverified(owner)) return used_unverified() + wanted <= unverified_bytes();
  return owner.user == 0 || used_by_user(owner.user) + wanted <= per_user_bytes();
}

void MemoryBudget::note_waiting(MemoryOwner owner) noexcept {
  // A caller no check verified waits in its pool only: whatever it asks for,
  // a verified key's share never binds for it.
  if (is_unverified(owner)) {
    pool_waiters_.note(owner.key, 0);
  } else {
    waiters_.note(owner.key, owner.user);
  }
}

PermitRefusal MemoryBudget::try_take(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept {
  return take_within(owner, kind, bytes, total_bytes());
}

PermitRefusal MemoryBudget::take_within(MemoryOwner owner, HeldFor kind, std::size_t bytes, std::size_t bound,
                                        bool shares_bind) noexcept {
  if (bytes == 0) return PermitRefusal::none;
  const bool unverified = is_unverified(owner);
  // Added first and taken back on refusal: two callers racing for the last
  // bytes may both be refused, but no count ever passes its bound.
  const auto added_within = [bytes](std::atomic<std::size_t>& count, std::size_t bound) {
    if (count.fetch_add(bytes, std::memory_order_relaxed) + bytes <= bound) return true;
    count.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  };
  // A share binds only while someone else waits: the waiters are read only
  // for work past its share, so work within it costs no more than before.
  const auto added_fairly = [bytes, shares_bind](std::atomic<std::size_t>& count, std::size_t share,
                                                 const auto& others_wait) {
    if (count.fetch_add(bytes, std::memory_order_relaxed) + bytes <= share || !shares_bind || !others_wait()) {
      return true;
    }
    count.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  };
  const auto refuse = [&](PermitRefusal refusal) {
    note_waiting(owner);
    return refusal;
  };
  if (!added_within(used_, bound)) return refuse(PermitRefusal::total);
  // The pool's own bound: taking from verified keys would not make room in
  // it, so a refusal here makes only other addresses' parts of it bind.
  if (unverified && !added_within(unverified_used_, unverified_bytes())) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    pool_waiters_.note(owner.key, 0);
    return PermitRefusal::unverified;
  }
  const auto undo_total = [&] {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    if (unverified) unverified_used_.fetch_sub(bytes, std::memory_order_relaxed);
  };
  auto& by_key = by_key_[owner.key % kOwnerBuckets];
  const auto others_wait = [&] {
    return waiters_.other_key_waits(owner.key) || (unverified && pool_waiters_.other_key_waits(owner.key));
  };
  if (owner.key != 0 && !added_fairly(by_key, share_of(owner), others_wait)) {
    undo_total();
    if (!unverified) return refuse(PermitRefusal::key);
    pool_waiters_.note(owner.key, 0);
    return PermitRefusal::unverified;
  }
  if (owner.user != 0 && !added_fairly(by_user_[owner.user % kUserBuckets], per_user_bytes(), [&] {
        return waiters_.other_user_waits(owner.key, owner.user);
      })) {
    if (owner.key != 0) by_key.fetch_sub(bytes, std::memory_order_relaxed);
    undo_total();
    return refuse(PermitRefusal::user);
  }
  by_kind_[static_cast<std::size_t>(kind)].fetch_add(bytes, std::memory_order_relaxed);
  return PermitRefusal::none;
}

void MemoryBudget::take(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  used_.fetch_add(bytes, std::memory_order_relaxed);
  if (is_unverified(owner)) unverified_used_.fetch_add(bytes, std::memory_order_relaxed);
  if (owner.key != 0) by_key_[owner.key % kOwnerBuckets].fetch_add(bytes, std::memory_order_relaxed);
  if (owner.user != 0) by_user_[owner.user % kUserBuckets].fetch_add(bytes, std::memory_order_relaxed);
  by_kind_[static_cast<std::size_t>(kind)].fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryBudget::give_back(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  // In one order with the waiters' count (wait_to_grow): either a waiter
  // that comes after sees this room, or this sees the waiter.
  used_.fetch_sub(bytes, std::memory_order_seq_cst);
  if (is_unverified(owner)) unverified_used_.fetch_sub(bytes, std::memory_order_relaxed);
  if (owner.key != 0) by_key_[owner.key % kOwnerBuckets].fetch_sub(bytes, std::memory_order_relaxed);
  if (owner.user != 0) by_user_[owner.user % kUserBuckets].fetch_sub(bytes, std::memory_order_relaxed);
  by_kind_[static_cast<std::size_t>(kind)].fetch_sub(bytes, std::memory_order_relaxed);
  wake_room_waiters();
}

PermitRefusal MemoryBudget::never_fits(MemoryOwner owner, std::size_t held_after) const noexcept {
  if (held_after > total_bytes()) return PermitRefusal::larger_than_budget;
  if (is_unverified(owner) && held_after > unverified_bytes()) return PermitRefusal::larger_than_unverified_pool;
  return PermitRefusal::none;
}

PermitRefusal MemoryBudget::admit_growth(MemoryOwner owner, HeldFor kind, std::size_t bytes,
                                         std::size_t held_after) noexcept {
  return admit_growth_under(owner, kind, bytes, held_after, true);
}

PermitRefusal MemoryBudget::admit_growth_of_admitted(MemoryOwner owner, HeldFor kind, std::size_t bytes,
                                                     std::size_t held_after) noexcept {
  return admit_growth_under(owner, kind, bytes, held_after, false);
}

PermitRefusal MemoryBudget::admit_growth_under(MemoryOwner owner, HeldFor kind, std::size_t bytes,
                                               std::size_t held_after, bool shares_bind) noexcept {
  // A share binds only while others wait, so what is larger than a share
  // may still fit once they are served: only the budget, and the pool of
  // callers no check verified, bound one permit for good.
  PermitRefusal refusal = never_fits(owner, held_after);
  if (refusal == PermitRefusal::none) {
    // Work that holds next to nothing (a small body, the rows of a short
    // answer) of a key within its share is served from the reserve while
    // another key's bytes fill the total: otherwise it would wait for
    // bytes held by work that may never end soon.
    const bool from_reserve =
        held_after <= kNextToNothing && used() + bytes > total_bytes() && within_share(owner, bytes);
    refusal = take_within(owner, kind, bytes, total_bytes() + (from_reserve ? reserve_bytes() : 0), shares_bind);
  }
  if (refusal != PermitRefusal::none) report_refusal(kind, refusal);
  return refusal;
}

void MemoryBudget::refuse(PermitRefusal refusal) const {
  throw WorkRefused(std::string(refusal_text(refusal)), stop_reason_of(refusal));
}

std::string_view MemoryBudget::refusal_text(PermitRefusal refusal) const noexcept {
  return texts_[static_cast<std::size_t>(refusal)];
}

PermitRefusal MemoryBudget::room_for_whole(MemoryOwner owner, std::size_t bytes) noexcept {
  if (const PermitRefusal never = never_fits(owner, bytes); never != PermitRefusal::none) return never;
  if (const PermitRefusal share = room_for(owner, bytes); share != PermitRefusal::none) return share;
  if (is_unverified(owner) && used_unverified() + bytes > unverified_bytes()) {
    pool_waiters_.note(owner.key, 0);
    return PermitRefusal::unverified;
  }
  if (used() + bytes > total_bytes()) {
    note_waiting(owner);
    return PermitRefusal::total;
  }
  return PermitRefusal::none;
}

PermitRefusal MemoryBudget::wait_to_grow(Permit& held, std::size_t bytes, const std::function<std::size_t()>& keep_free,
                                         std::chrono::steady_clock::time_point until,
                                         const std::function<void()>& look, int socket) {
  // The bytes are added to `held` by hand below: a permit of another pool
  // would give them back there, and this budget would lose them for good.
  if (held.pool_ != this) throw std::logic_error("a wait for room in the memory budget with a permit of another pool");
  const MemoryOwner owner = held.owner();
  const HeldFor kind = held.kind();
  if (const PermitRefusal never = never_fits(owner, held.bytes() + bytes); never != PermitRefusal::none) {
    report_refusal(kind, never);
    return never;
  }
  const auto try_now = [&] {
    const std::size_t total = total_bytes();
    const std::size_t free = keep_free();
    // Looked at before anything is added: a try of a whole body that does
    // not fit would otherwise count it for a moment, refusing others whose
    // work fits. In one order with give_back's subtraction and its load of
    // the waiters' count: a give-back this misses sees the waiter.
    if (free >= total || used_.load(std::memory_order_seq_cst) + bytes > total - free) {
      note_waiting(owner);
      return PermitRefusal::total;
    }
    return take_within(owner, kind, bytes, total - free);
  };
  PermitRefusal refusal = try_now();
  if (refusal != PermitRefusal::none) {
    // Counted once; the tries after it are quiet.
    report_refusal(kind, refusal);
    // Its requester's hang-up wakes it like room does. Made before the lock
    // and gone after it: the watch's wake takes the lock.
    HangUpWatch hang_up(socket, [this] { room_given_back(); });
    look();
    std::unique_lock lock(room_mutex_);
    room_waiters_.fetch_add(1, std::memory_order_seq_cst);
    struct Leaving {
      std::atomic<std::size_t>& waiters;
      ~Leaving() { waiters.fetch_sub(1, std::memory_order_seq_cst); }
    } leaving{room_waiters_};
    // Once after each wake: a share may stop binding between a try and the
    // look at when it does.
    bool tried_again = false;
    for (;;) {
      refusal = try_now();
      const auto now = std::chrono::steady_clock::now();
      if (refusal == PermitRefusal::none || now >= until) break;
      // A share that refused it binds only while others are refused: once
      // their last refusal is a window old it may fit, with no give-back to
      // tell it so.
      const auto share_ends = share_binds_until(owner, refusal);
      if (share_ends == std::chrono::steady_clock::time_point::min() && !std::exchange(tried_again, true)) continue;
      tried_again = false;
      // A give-back takes this lock to wake the wait, so none is missed
      // between the try above and the wait below.
      (void)room_.wait_until(lock, share_ends > now ? std::min(until, share_ends) : until);
      room_wakes_.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      (void)hang_up.stirred();
      look();
      lock.lock();
    }
  }
  if (refusal == PermitRefusal::none) held.held_ += bytes;
  return refusal;
}

std::chrono::steady_clock::time_point MemoryBudget::share_binds_until(MemoryOwner owner,
                                                                      PermitRefusal refusal) const noexcept {
  switch (refusal) {
    case PermitRefusal::key:
    case PermitRefusal::unverified: {
      // An address's part of the pool binds while another address, or a
      // key, is refused; the pool's own bound is room, which wakes by itself.
      auto ends = waiters_.other_key_waits_until(owner.key);
      if (is_unverified(owner)) ends = std::max(ends, pool_waiters_.other_key_waits_until(owner.key));
      return ends;
    }
    case PermitRefusal::user:
      return waiters_.other_user_waits_until(owner.key, owner.user);
    case PermitRefusal::none:
    case PermitRefusal::total:
    case PermitRefusal::larger_than_budget:
    case PermitRefusal::larger_than_unverified_pool:
      break;
  }
  return std::chrono::steady_clock::time_point::max();
}

void MemoryBudget::room_given_back() noexcept { wake_room_waiters(); }

void MemoryBudget::wake_room_waiters() noexcept {
  if (room_waiters_.load(std::memory_order_seq_cst) == 0) return;
  { const std::lock_guard lock(room_mutex_); }
  room_.notify_all();
}

PermitRefusal MemoryBudget::room_for(MemoryOwner owner, std::size_t bytes) noexcept {
  // Full: holding something, and no room for `bytes` more; for new work
  // (no bytes yet), past the bound: a key at its share exactly is within it.
  const auto full = [bytes](std::size_t held, std::size_t bound) { return held > 0 && held + bytes > bound; };
  const auto refuse = [&](PermitRefusal refusal) {
    waiters_.note(owner.key, owner.user);
    return refusal;
  };
  const bool unverified = is_unverified(owner);
  const auto others_wait = [&] {
    return waiters_.other_key_waits(owner.key) || (unverified && pool_waiters_.other_key_waits(owner.key));
  };
  if (owner.key != 0 && full(used_by_key(owner.key), share_of(owner)) && others_wait()) {
    if (!unverified) return refuse(PermitRefusal::key);
    pool_waiters_.note(owner.key, 0);
    return PermitRefusal::unverified;
  }
  if (owner.user != 0 && full(used_by_user(owner.user), per_user_bytes()) &&
      waiters_.other_user_waits(owner.key, owner.user)) {
    return refuse(PermitRefusal::user);
  }
  return PermitRefusal::none;
}

std::size_t MemoryBudget::room_within_share(MemoryOwner owner) const noexcept {
  if (owner.key == 0) return total_bytes();
  const auto left = [](std::size_t held, std::size_t bound) { return held < bound ? bound - held : 0; };
  const std::size_t room = left(used_by_key(owner.key), share_of(owner));
  if (is_unverified(owner)) return std::min(room, left(used_unverified(), unverified_bytes()));
  return owner.user == 0 ? room : std::min(room, left(used_by_user(owner.user), per_user_bytes()));
}

PermitRefusal MemoryBudget::admit(MemoryOwner owner) noexcept {
  // A request holds nothing yet when it is admitted: one of a key within its
  // share is let in while the reserve has room, and what its work takes
  // then is bounded as it takes it.
  if (const std::size_t held = used();
      held >= total_bytes() && (held >= total_bytes() + reserve_bytes() || !within_share(owner, 0))) {
    note_waiting(owner);
    return PermitRefusal::total;
  }
  if (is_unverified(owner) && used_unverified() >= unverified_bytes()) {
    pool_waiters_.note(owner.key, 0);
    return PermitRefusal::unverified;
  }
  return room_for(owner, 0);
}

std::size_t MemoryBudget::used(HeldFor kind) const noexcept {
  return by_kind_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

std::size_t MemoryBudget::used_by_key(std::size_t key_bucket) const noexcept {
  return key_bucket == 0 ? 0 : by_key_[key_bucket % kOwnerBuckets].load(std::memory_order_relaxed);
}

std::size_t MemoryBudget::used_by_user(std::size_t user_bucket) const noexcept {
  return user_bucket == 0 ? 0 : by_user_[user_bucket % kUserBuckets].load(std::memory_order_relaxed);
}

std::size_t MemoryBudget::key_bucket(std::string_view key) noexcept {
  return 1 + std::hash<std::string_view>{}(key) % (kKeyBuckets - 1);
}

MemoryOwner MemoryBudget::owner_of(std::string_view client_key, std::string_view user) noexcept {
  if (user.empty()) return {key_bucket(client_key), 0};
  // The user's bucket mixes in its key: one user id under two keys is two users.
  const std::size_t key_hash = std::hash<std::string_view>{}(client_key);
  const std::size_t user_hash = std::hash<std::string_view>{}(user);
  const std::size_t mixed = user_hash ^ (key_hash + 0x9e3779b97f4a7c15ULL + (user_hash << 6U) + (user_hash >> 2U));
  return {key_bucket(client_key), 1 + mixed % (kUserBuckets - 1)};
}

MemoryOwner MemoryBudget::address_owner(std::string_view address) noexcept {
  return {kKeyBuckets + 1 + std::hash<std::string_view>{}(address) % (kAddressBuckets - 1), 0};
}

void MemoryBudget::report_refusal(HeldFor kind, PermitRefusal refusal) noexcept {
  refused_since_report_.fetch_add(1, std::memory_order_relaxed);
  switch (refusal) {
    case PermitRefusal::key:
      shedding_point(names_.key_point).count_refusal();
      break;
    case PermitRefusal::user:
      shedding_point(names_.user_point).count_refusal();
      break;
    case PermitRefusal::unverified:
    case PermitRefusal::larger_than_unverified_pool:
      shedding_point(names_.unverified_point).count_refusal();
      break;
    case PermitRefusal::none:
    case PermitRefusal::total:
    case PermitRefusal::larger_than_budget:
      shedding_point(names_.total_point).count_refusal();
      break;
  }
  if (!report_.due()) return;
  const std::size_t refused = refused_since_report_.exchange(0, std::memory_order_relaxed);
  try {
    logger("runtime")->warn("{} ({} of {} MiB held for callers{}; {}): {} {} refused since the last report",
                            names_.log_title, used() / kMiB, total_bytes() / kMiB, refusal_reason(refusal),
                            names_.setting, refused, kind_name(kind));
  } catch (...) {
  }
}

MemoryBudget& memory_budget() {
  static MemoryBudget budget(kUnlimited, kUnlimited, kUnlimited);
  return budget;
}

PermitPool& memory_permits() noexcept { return memory_budget(); }

void configure_memory_budget(const MemoryBudgetSettings& settings) {
  memory_budget().set_limits(settings);
  const std::string percent = std::to_string(settings.key_share_percent) + " %";
  total_shed().set_bound(settings.total_bytes / kMiB, "MiB");
  key_shed().set_bound(settings.per_key_bytes() / kMiB, "MiB", percent + " of the budget");
  user_shed().set_bound(settings.per_user_bytes() / kMiB, "MiB", percent + " of a key's share");
  unverified_shed().set_bound(settings.unverified_bytes() / kMiB, "MiB",
                              std::to_string(settings.unverified_percent) + " % of the budget");
  try {
    logger("runtime")->info(
        "Memory held for callers: {} MiB (VESK_MEMORY_BUDGET_MB); while others wait, one client key may hold "
        "{} MiB of it and one verified user of a key {} MiB (VESK_MEMORY_KEY_SHARE_PERCENT = {}), else any of it; "
        "callers without a verified key {} MiB in all (VESK_MEMORY_UNVERIFIED_PERCENT = {}), one address {} MiB "
        "of that while others wait",
        settings.total_bytes / kMiB, settings.per_key_bytes() / kMiB, settings.per_user_bytes() / kMiB,
        settings.key_share_percent, settings.unverified_bytes() / kMiB, settings.unverified_percent,
        memory_budget().per_address_bytes() / kMiB);
  } catch (...) {
  }
}

std::uintptr_t packed_owner(MemoryOwner owner) noexcept {
  return static_cast<std::uintptr_t>(owner.key) | (static_cast<std::uintptr_t>(owner.user) << kUserShift);
}

MemoryOwner unpacked_owner(std::uintptr_t value) noexcept {
  constexpr std::uintptr_t kLow = (std::uintptr_t{1} << kUserShift) - 1;
  return {static_cast<std::size_t>(value & kLow), static_cast<std::size_t>(value >> kUserShift)};
}

MemoryOwner current_memory_owner() noexcept {
  // A check of the request verified someone since its context was opened:
  // its work counts against whom that check verified from then on.
  if (const auto& verified = verified_owner_here()) {
    if (const auto owner = verified->owner()) return *owner;
  }
  return context_memory_owner();
}

MemoryOwner context_memory_owner() noexcept { return unpacked_owner(owner_of_fiber().get()); }

void admit_work(MemoryOwner owner) {
  MemoryBudget& budget = memory_budget();
  const PermitRefusal refusal = budget.admit(owner);
  if (refusal == PermitRefusal::none) return;
  budget.report_refusal(HeldFor::request_body, refusal);
  throw_permit_refusal(refusal);
}

MemoryOwnerScope::MemoryOwnerScope(MemoryOwner owner) noexcept : previous_(context_memory_owner()) {
  owner_of_fiber().set(packed_owner(owner));
}

MemoryOwnerScope::~MemoryOwnerScope() { owner_of_fiber().set(packed_owner(previous_)); }

StopReason stop_reason_of(PermitRefusal refusal) noexcept {
  switch (refusal) {
    case PermitRefusal::larger_than_budget:
    case PermitRefusal::larger_than_unverified_pool:
      return StopReason::memory_never_fits;
    case PermitRefusal::none:
    case PermitRefusal::total:
    case PermitRefusal::key:
    case PermitRefusal::user:
    case PermitRefusal::unverified:
      break;
  }
  return StopReason::memory_full;
}

std::string_view permit_refusal_text(PermitRefusal refusal) noexcept {
  return memory_budget().refusal_text(refusal);
}

void throw_permit_refusal(PermitRefusal refusal) { memory_budget().refuse(refusal); }

}  // namespace vesk::host::runtime
