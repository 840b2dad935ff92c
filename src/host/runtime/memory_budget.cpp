#include "host/runtime/memory_budget.hpp"

#include "host/runtime/allocator.hpp"
#include "host/runtime/verified_owner.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/hang_up_watch.hpp"
#include "host/runtime/idle_holders.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/requester_scope.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20U;

// What the connection of the request this work is done for holds of its own
// (none for work no connection brought: a task, a tool run in the process).
std::size_t requester_connection_bytes() {
  const auto requester = current_requester();
  return requester && requester->socket() >= 0 ? kRequestConnectionBytes : 0;
}

// Both buckets of the current owner in the one fiber-local value: the key's
// in the low half, the user's in the high half (buckets are few).
FiberLocal& owner_of_fiber() {
  static FiberLocal local;
  return local;
}

constexpr unsigned kUserShift = 32;
static_assert(sizeof(std::uintptr_t) * 8 >= 2 * kUserShift);
static_assert(MemoryBudget::kUserBuckets < (std::uintptr_t{1} << kUserShift));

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
    case HeldFor::connection:
      return "open connections";
    case HeldFor::waiting:
      return "requests waiting their turn";
  }
  return "bytes";
}

// The budget as a whole, one key's share of it, one user's part of that and
// the unverified pool, in the list of places that shed load.
constexpr ShareNames kMemoryNames{.what = "memory", .setting = "VESK_MEMORY_BUDGET_MB",
                                  .share_settings = "VESK_MEMORY_KEY_SHARE_PERCENT",
                                  .log_title = "Memory budget reached", .total_point = ShedAt::memory_total,
                                  .key_point = ShedAt::memory_key_share, .user_point = ShedAt::memory_user_part,
                                  .unverified_point = ShedAt::memory_unverified};
SheddingPoint& total_shed() noexcept { return shedding_point(kMemoryNames.total_point); }
SheddingPoint& key_shed() noexcept { return shedding_point(kMemoryNames.key_point); }
SheddingPoint& user_shed() noexcept { return shedding_point(kMemoryNames.user_point); }
SheddingPoint& unverified_shed() noexcept { return shedding_point(kMemoryNames.unverified_point); }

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
    : rule_(kMemoryNames), counts_memory_(true) {
  set_limits(total_bytes, per_key_bytes, per_user_bytes, unverified_bytes);
}

MemoryBudget::MemoryBudget(const ShareNames& names) : rule_(names) {}

void MemoryBudget::set_limits(const ShareSettings& settings) noexcept {
  set_limits(settings.total_bytes, settings.per_key_bytes(), settings.per_user_bytes(), settings.unverified_bytes());
}

void MemoryBudget::set_limits(std::size_t total_bytes, std::size_t per_key_bytes, std::size_t per_user_bytes,
                              std::size_t unverified_bytes) noexcept {
  rule_.set_bounds(ShareBounds::of_bytes(total_bytes, per_key_bytes, per_user_bytes, unverified_bytes));
  wake_room_waiters();
}

std::size_t MemoryBudget::reserve_bytes() const noexcept { return total_bytes() / kReserveDivisor; }

Holding MemoryBudget::holding(MemoryOwner owner) const noexcept {
  return {used_by_key(owner.key), used_by_user(owner.user)};
}

bool MemoryBudget::within_share(MemoryOwner owner, std::size_t bytes) const noexcept {
  return rule_.within_share(owner, holding(owner), used_unverified(), bytes);
}

PermitRefusal MemoryBudget::try_take(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept {
  return take_within(owner, kind, bytes, total_bytes());
}

PermitRefusal MemoryBudget::take_within(MemoryOwner owner, HeldFor kind, std::size_t bytes, std::size_t bound,
                                        bool shares_bind) noexcept {
  if (bytes == 0) return PermitRefusal::none;
  const bool unverified = is_unverified(owner);
  auto& by_key = by_key_[owner.key % kOwnerBuckets];
  auto& by_user = by_user_[owner.user % kUserBuckets];
  // Each count is added first and taken back on refusal: two callers racing
  // for the last bytes may both be refused, but no count ever passes its bound.
  const auto add = [bytes](std::atomic<std::size_t>& count) { return count.fetch_add(bytes, std::memory_order_relaxed); };
  const auto undo = [bytes](std::atomic<std::size_t>& count) { count.fetch_sub(bytes, std::memory_order_relaxed); };
  PermitRefusal refusal = rule_.past_total(owner, add(used_), bytes, bound);
  if (refusal == PermitRefusal::none && unverified) {
    refusal = rule_.past_pool(owner, add(unverified_used_), bytes);
    if (refusal != PermitRefusal::none) undo(unverified_used_);
  }
  if (refusal != PermitRefusal::none) {
    undo(used_);
    return refusal;
  }
  const Holding held{owner.key != 0 ? add(by_key) : 0, owner.user != 0 ? add(by_user) : 0};
  if (shares_bind) refusal = rule_.past_share(owner, held, bytes, ShareAsk::growth);
  if (refusal != PermitRefusal::none) {
    undo(used_);
    if (unverified) undo(unverified_used_);
    if (owner.key != 0) undo(by_key);
    if (owner.user != 0) undo(by_user);
    return refusal;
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
  // What was given back was most likely freed: the allocator's freed pages
  // are looked at as they add up (allocator.hpp).
  if (counts_memory_) note_freed(bytes);
}

PermitRefusal MemoryBudget::never_fits(MemoryOwner owner, std::size_t held_after) const noexcept {
  return rule_.never_fits(owner, held_after);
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
    const std::size_t bound = total_bytes() + (from_reserve ? reserve_bytes() : 0);
    refusal = take_within(owner, kind, bytes, bound, shares_bind);
    if (const std::size_t made = took_back_for(owner, refusal, bytes, bound); made > 0) {
      refusal = take_within(owner, kind, bytes, bound + made, shares_bind);
    }
  }
  if (refusal != PermitRefusal::none) report_refusal(kind, refusal);
  return refusal;
}

void MemoryBudget::refuse(PermitRefusal refusal) const { rule_.refuse(refusal); }

std::string_view MemoryBudget::refusal_text(PermitRefusal refusal) const noexcept { return rule_.bytes_text(refusal); }

PermitRefusal MemoryBudget::never_fits_beside(const Permit& held, std::size_t more, std::size_t beside) noexcept {
  auto* const budget = dynamic_cast<MemoryBudget*>(held.pool_);
  if (budget == nullptr) return PermitRefusal::none;
  const PermitRefusal never =
      budget->never_fits(held.owner(), held.bytes() + more + beside + requester_connection_bytes());
  if (never != PermitRefusal::none) budget->report_refusal(held.kind(), never);
  return never;
}

PermitRefusal MemoryBudget::room_for_whole(MemoryOwner owner, std::size_t bytes, std::size_t held_of_it,
                                           std::size_t beside) noexcept {
  if (const PermitRefusal never = never_fits(owner, bytes + beside); never != PermitRefusal::none) return never;
  return whole_fits(owner, bytes - std::min(bytes, held_of_it));
}

PermitRefusal MemoryBudget::admit_whole(MemoryOwner owner, std::size_t bytes) noexcept {
  if (const PermitRefusal never = never_fits(owner, bytes); never != PermitRefusal::none) return never;
  if (const PermitRefusal refusal = admit(owner); refusal != PermitRefusal::none) return refusal;
  return whole_fits(owner, bytes);
}

PermitRefusal MemoryBudget::whole_fits(MemoryOwner owner, std::size_t bytes) noexcept {
  if (const PermitRefusal share = room_for(owner, bytes); share != PermitRefusal::none) return share;
  const auto fits = [&](std::size_t made) {
    if (const PermitRefusal pool = rule_.past_pool(owner, used_unverified(), bytes); pool != PermitRefusal::none) {
      return pool;
    }
    return rule_.past_total(owner, used(), bytes, total_bytes() + made);
  };
  const PermitRefusal refusal = fits(0);
  const std::size_t made = took_back_for(owner, refusal, bytes, total_bytes());
  return made > 0 ? fits(made) : refusal;
}

std::size_t MemoryBudget::took_back_for(MemoryOwner owner, PermitRefusal refusal, std::size_t bytes,
                                        std::size_t bound) noexcept {
  // An owner's share or part is its own work's to free; and work no check
  // verified closes only connections long idle (a connection just made,
  // its request not come yet, would go unanswered for a keyless head).
  return refusal == PermitRefusal::total ? took_back_past(used() + bytes, bound, is_verified(owner)) : 0;
}

std::size_t MemoryBudget::took_back_past(std::size_t wanted, std::size_t bound, bool for_verified) noexcept {
  // Only the process's budget counts connections; the spool's never does.
  const std::size_t held_by_connections = used(HeldFor::connection);
  const std::size_t lacking = wanted > bound ? wanted - bound : 1;
  // What closing every connection would not make room for is refused as it
  // was, with no connection closed for it.
  if (held_by_connections == 0 || lacking > held_by_connections) return 0;
  return take_back_from_idle(lacking, for_verified);
}

PermitRefusal MemoryBudget::wait_to_grow(Permit& held, std::size_t bytes, const std::function<std::size_t()>& keep_free,
                                         std::chrono::steady_clock::time_point until,
                                         const std::function<void()>& look, int socket,
                                         const std::function<DescriptorSlot()>& socket_slot) {
  // The bytes are added to `held` by hand below: a permit of another pool
  // would give them back there, and this budget would lose them for good.
  if (held.pool_ != this) throw std::logic_error("a wait for room in the memory budget with a permit of another pool");
  const MemoryOwner owner = held.owner();
  const HeldFor kind = held.kind();
  const std::size_t own_connection = socket >= 0 ? kRequestConnectionBytes : 0;
  if (const PermitRefusal never = never_fits(owner, held.bytes() + bytes + own_connection);
      never != PermitRefusal::none) {
    report_refusal(kind, never);
    return never;
  }
  // What open connections hold of their own goes only as they close, which
  // no work's end brings: what does not fit beside that alone would wait on
  // peers that may stay open for good. Those bringing nothing give theirs
  // back first; what still does not fit is refused at once, as busy (it
  // fits once they go).
  const auto beside_connections = [&](std::size_t made) {
    return rule_.past_total(owner, used(HeldFor::connection) + held.bytes(), bytes, total_bytes() + made);
  };
  PermitRefusal alone = beside_connections(0);
  if (alone != PermitRefusal::none) {
    if (const std::size_t made =
            took_back_past(used(HeldFor::connection) + held.bytes() + bytes, total_bytes(), is_verified(owner));
        made > 0) {
      alone = beside_connections(made);
    }
  }
  if (alone != PermitRefusal::none) {
    report_refusal(kind, alone);
    return alone;
  }
  // `made`: room closing connections just made for it, which connections
  // made since may have taken (what exists is never refused).
  const auto try_now = [&](std::size_t made) {
    const std::size_t total = total_bytes() + made;
    const std::size_t free = keep_free();
    // Looked at before anything is added: a try of a whole body that does
    // not fit would otherwise count it for a moment, refusing others whose
    // work fits. In one order with give_back's subtraction and its load of
    // the waiters' count: a give-back this misses sees the waiter.
    const std::size_t bound = free >= total ? 0 : total - free;
    const std::size_t held = used_.load(std::memory_order_seq_cst);
    if (const PermitRefusal full = rule_.past_total(owner, held, bytes, bound); full != PermitRefusal::none) return full;
    return take_within(owner, kind, bytes, total - free);
  };
  PermitRefusal refusal = try_now(0);
  if (refusal != PermitRefusal::none) {
    if (const std::size_t made =
            took_back_for(owner, refusal, bytes, total_bytes() - std::min(total_bytes(), keep_free()));
        made > 0) {
      refusal = try_now(made);
    }
  }
  if (refusal != PermitRefusal::none) {
    // Counted once; the tries after it are quiet.
    report_refusal(kind, refusal);
    // Its requester's hang-up wakes it like room does. Made before the lock
    // and gone after it: the watch's wake takes the lock. Without a watch
    // (the connection's descriptors at their most, or the dup refused) the
    // wait still ends on room, its time, or a look after another wake.
    HangUpWatch hang_up(socket, [this] { room_given_back(); }, socket_slot);
    look();
    // Made before the lock and gone after it: its leaving wakes the waits
    // it held back, which takes the lock.
    Waiting waiting(*this, owner, false);
    std::unique_lock lock(room_mutex_);
    room_waiters_.fetch_add(1, std::memory_order_seq_cst);
    struct Leaving {
      std::atomic<std::size_t>& waiters;
      ~Leaving() { waiters.fetch_sub(1, std::memory_order_seq_cst); }
    } leaving{room_waiters_};
    for (;;) {
      refusal = try_now(0);
      if (refusal == PermitRefusal::none || std::chrono::steady_clock::now() >= until) break;
      // Waiting for room, it makes the others' shares bind. Held back by a
      // share or part of its own it yields, and the waits it held back
      // (each other's, maybe) may go on now.
      if (waiting.count(waits_for_room(refusal, bytes))) room_.notify_all();
      // A give-back, and a waiter leaving, take this lock to wake the wait,
      // so none is missed between the try above and the wait below.
      if (!hang_up.stir_pending()) (void)room_.wait_until(lock, until);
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

bool MemoryBudget::waits_for_room(PermitRefusal refusal, std::size_t bytes) const noexcept {
  switch (refusal) {
    case PermitRefusal::total:
      return true;
    case PermitRefusal::unverified:
      // The pool's own bound, not the address's part of it.
      return used_unverified() + bytes > unverified_bytes();
    case PermitRefusal::none:
    case PermitRefusal::key:
    case PermitRefusal::user:
    case PermitRefusal::larger_than_budget:
    case PermitRefusal::larger_than_unverified_pool:
      break;
  }
  return false;
}

MemoryBudget::Waiting::Waiting(MemoryBudget& budget, MemoryOwner owner, bool counts) noexcept
    : budget_(&budget), owner_(owner), counted_(counts) {
  if (counts) budget.rule_.waiter_joins(owner);
}

MemoryBudget::Waiting& MemoryBudget::Waiting::operator=(Waiting&& other) noexcept {
  if (this != &other) {
    leave();
    budget_ = std::exchange(other.budget_, nullptr);
    owner_ = other.owner_;
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

bool MemoryBudget::Waiting::count(bool counts) noexcept {
  if (budget_ == nullptr || counts == counted_) return false;
  counted_ = counts;
  if (counts) {
    budget_->rule_.waiter_joins(owner_);
    return false;
  }
  budget_->rule_.waiter_leaves(owner_);
  return true;
}

void MemoryBudget::Waiting::leave() noexcept {
  if (budget_ == nullptr) return;
  MemoryBudget& budget = *std::exchange(budget_, nullptr);
  if (!std::exchange(counted_, false)) return;
  budget.rule_.waiter_leaves(owner_);
  budget.wake_room_waiters();
}

void MemoryBudget::room_given_back() noexcept { wake_room_waiters(); }

void MemoryBudget::wake_room_waiters() noexcept {
  if (room_waiters_.load(std::memory_order_seq_cst) == 0) return;
  { const std::lock_guard lock(room_mutex_); }
  room_.notify_all();
}

PermitRefusal MemoryBudget::room_for(MemoryOwner owner, std::size_t bytes) noexcept {
  return rule_.past_share(owner, holding(owner), bytes, ShareAsk::look_ahead);
}

std::size_t MemoryBudget::room_within_share(MemoryOwner owner) const noexcept {
  return rule_.room_within_share(owner, holding(owner), used_unverified());
}

PermitRefusal MemoryBudget::admit(MemoryOwner owner) noexcept {
  // A request holds nothing yet when it is admitted: one of a key within its
  // share is let in while the reserve has room, and what its work takes
  // then is bounded as it takes it.
  const std::size_t bound = total_bytes() + (within_share(owner, 0) ? reserve_bytes() : 0);
  const auto full = [&](std::size_t made) {
    if (const PermitRefusal total = rule_.past_total(owner, used(), 0, bound + made); total != PermitRefusal::none) {
      return total;
    }
    return rule_.past_pool(owner, used_unverified(), 0);
  };
  PermitRefusal refusal = full(0);
  if (const std::size_t made = took_back_for(owner, refusal, 0, bound); made > 0) refusal = full(made);
  if (refusal != PermitRefusal::none) return refusal;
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

void MemoryBudget::report_refusal(HeldFor kind, PermitRefusal refusal) noexcept {
  rule_.report(refusal, used(), kind_name(kind));
}

MemoryBudget& memory_budget() {
  static MemoryBudget budget(FairShare::kUnbounded, FairShare::kUnbounded, FairShare::kUnbounded);
  return budget;
}

PermitPool& memory_permits() noexcept { return memory_budget(); }

void configure_memory_budget(const MemoryBudgetSettings& settings) {
  memory_budget().set_limits(settings);
  // Freed pages held past a quarter of the budget go back at once: a burst
  // that fills the budget frees faster than decay gives them back.
  bound_freed_pages(settings.total_bytes / 4);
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

void CountedGrowth::admit(std::size_t bytes) {
  if (beside_ != nullptr && beside_->bytes() > 0) {
    if (const PermitRefusal never = MemoryBudget::never_fits_beside(held_, bytes, beside_->bytes());
        never != PermitRefusal::none) {
      throw_permit_refusal(never);
    }
    // The parse of a body its route was given: the body was weighed against
    // its key's share, with room for its parse, when it was let in. A share
    // that refused the parse half done, because another key's body waits
    // meanwhile, would have the two keys stop each other for good; only the
    // total bounds it, and the body waiting goes next.
    MemoryBudget::grow_admitted_work(held_, bytes);
  } else {
    held_.grow(bytes);
  }
  steps_.step(CpuSteps::kStepsPerLook);
}

void MemoryBudget::grow_admitted_work(Permit& held, std::size_t bytes) {
  auto* const budget = dynamic_cast<MemoryBudget*>(held.pool_);
  if (budget == nullptr || bytes == 0) {
    held.grow(bytes);
    return;
  }
  const PermitRefusal refusal =
      budget->admit_growth_of_admitted(held.owner(), held.kind(), bytes, held.bytes() + bytes);
  if (refusal != PermitRefusal::none) budget->refuse(refusal);
  held.held_ += bytes;
}

StopReason stop_reason_of(PermitRefusal refusal) noexcept { return memory_budget().rule().reason_of(refusal); }

std::string_view permit_refusal_text(PermitRefusal refusal) noexcept {
  return memory_budget().refusal_text(refusal);
}

void throw_permit_refusal(PermitRefusal refusal) { memory_budget().refuse(refusal); }

}  // namespace vesk::host::runtime
