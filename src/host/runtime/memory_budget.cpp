#include "host/runtime/memory_budget.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/load_shedding.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20U;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 4;
constexpr std::chrono::seconds kReportEvery{10};

// Both slots of the current owner in the one fiber slot: the key's in the
// low half, the user's in the high half (slots are few).
FiberSlot& owner_of_fiber() {
  static FiberSlot slot;
  return slot;
}

constexpr unsigned kUserShift = 32;
static_assert(sizeof(std::uintptr_t) * 8 >= 2 * kUserShift);
static_assert(MemoryBudget::kKeySlots < (std::uintptr_t{1} << kUserShift));
static_assert(MemoryBudget::kUserSlots < (std::uintptr_t{1} << kUserShift));

std::uintptr_t packed(MemoryOwner owner) noexcept {
  return static_cast<std::uintptr_t>(owner.key) | (static_cast<std::uintptr_t>(owner.user) << kUserShift);
}

MemoryOwner unpacked(std::uintptr_t value) noexcept {
  constexpr std::uintptr_t kLow = (std::uintptr_t{1} << kUserShift) - 1;
  return {static_cast<std::size_t>(value & kLow), static_cast<std::size_t>(value >> kUserShift)};
}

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

// The budget as a whole and one key's share of it, in the list of places
// that shed load.
SheddingPoint& total_shed() {
  static SheddingPoint& point = shedding_point("memory held for callers (MiB)", "VESK_MEMORY_BUDGET_MB");
  return point;
}

SheddingPoint& key_shed() {
  static SheddingPoint& point = shedding_point("memory one client key may hold (MiB)", "VESK_MEMORY_KEY_SHARE_PERCENT");
  return point;
}

SheddingPoint& user_shed() {
  static SheddingPoint& point =
      shedding_point("memory one user of a client key may hold (MiB)", "VESK_MEMORY_KEY_SHARE_PERCENT");
  return point;
}

std::string_view refusal_reason(MemoryRefusal refusal) {
  switch (refusal) {
    case MemoryRefusal::key:
      return ", one key holding its whole share";
    case MemoryRefusal::user:
      return ", one user of a key holding its whole part";
    case MemoryRefusal::larger_than_key_share:
      return ", one request asking for more than a key's share";
    case MemoryRefusal::larger_than_user_part:
      return ", one request asking for more than a user's part of a key's share";
    case MemoryRefusal::larger_than_budget:
      return ", one request asking for more than the budget";
    case MemoryRefusal::none:
    case MemoryRefusal::total:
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

MemoryBudget::MemoryBudget(std::size_t total_bytes, std::size_t per_key_bytes, std::size_t per_user_bytes)
    : total_(total_bytes), per_key_(per_key_bytes), per_user_(per_user_bytes) {}

void MemoryBudget::set_limits(std::size_t total_bytes, std::size_t per_key_bytes,
                              std::size_t per_user_bytes) noexcept {
  total_.store(total_bytes, std::memory_order_relaxed);
  per_key_.store(per_key_bytes, std::memory_order_relaxed);
  per_user_.store(per_user_bytes, std::memory_order_relaxed);
}

MemoryRefusal MemoryBudget::try_take(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept {
  if (bytes == 0) return MemoryRefusal::none;
  // Added first and taken back on refusal: two callers racing for the last
  // bytes may both be refused, but no count ever passes its bound.
  const auto added_within = [bytes](std::atomic<std::size_t>& count, std::size_t bound) {
    if (count.fetch_add(bytes, std::memory_order_relaxed) + bytes <= bound) return true;
    count.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  };
  if (!added_within(used_, total_.load(std::memory_order_relaxed))) return MemoryRefusal::total;
  if (owner.key != 0 && !added_within(by_key_[owner.key % kKeySlots], per_key_.load(std::memory_order_relaxed))) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return MemoryRefusal::key;
  }
  if (owner.user != 0 &&
      !added_within(by_user_[owner.user % kUserSlots], per_user_.load(std::memory_order_relaxed))) {
    if (owner.key != 0) by_key_[owner.key % kKeySlots].fetch_sub(bytes, std::memory_order_relaxed);
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return MemoryRefusal::user;
  }
  by_kind_[static_cast<std::size_t>(kind)].fetch_add(bytes, std::memory_order_relaxed);
  return MemoryRefusal::none;
}

void MemoryBudget::take(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  used_.fetch_add(bytes, std::memory_order_relaxed);
  if (owner.key != 0) by_key_[owner.key % kKeySlots].fetch_add(bytes, std::memory_order_relaxed);
  if (owner.user != 0) by_user_[owner.user % kUserSlots].fetch_add(bytes, std::memory_order_relaxed);
  by_kind_[static_cast<std::size_t>(kind)].fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryBudget::give_back(MemoryOwner owner, HeldFor kind, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  if (owner.key != 0) by_key_[owner.key % kKeySlots].fetch_sub(bytes, std::memory_order_relaxed);
  if (owner.user != 0) by_user_[owner.user % kUserSlots].fetch_sub(bytes, std::memory_order_relaxed);
  by_kind_[static_cast<std::size_t>(kind)].fetch_sub(bytes, std::memory_order_relaxed);
}

MemoryRefusal MemoryBudget::room_for(MemoryOwner owner, std::size_t bytes) const noexcept {
  const auto has_room = [bytes](std::size_t held, std::size_t bound) { return held == 0 || held + bytes <= bound; };
  if (!has_room(used_by_key(owner.key), per_key_bytes())) return MemoryRefusal::key;
  if (!has_room(used_by_user(owner.user), per_user_bytes())) return MemoryRefusal::user;
  return MemoryRefusal::none;
}

std::size_t MemoryBudget::used(HeldFor kind) const noexcept {
  return by_kind_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

std::size_t MemoryBudget::used_by_key(std::size_t key_slot) const noexcept {
  return key_slot == 0 ? 0 : by_key_[key_slot % kKeySlots].load(std::memory_order_relaxed);
}

std::size_t MemoryBudget::used_by_user(std::size_t user_slot) const noexcept {
  return user_slot == 0 ? 0 : by_user_[user_slot % kUserSlots].load(std::memory_order_relaxed);
}

std::size_t MemoryBudget::key_slot(std::string_view key) noexcept {
  return 1 + std::hash<std::string_view>{}(key) % (kKeySlots - 1);
}

MemoryOwner MemoryBudget::owner_of(std::string_view client_key, std::string_view user_token) noexcept {
  // The user's slot mixes in its key: one token under two keys is two users.
  const std::size_t key_hash = std::hash<std::string_view>{}(client_key);
  const std::size_t user_hash = std::hash<std::string_view>{}(user_token);
  const std::size_t mixed = user_hash ^ (key_hash + 0x9e3779b97f4a7c15ULL + (user_hash << 6U) + (user_hash >> 2U));
  return {key_slot(client_key), 1 + mixed % (kUserSlots - 1)};
}

void MemoryBudget::report_refusal(HeldFor kind, MemoryRefusal refusal) noexcept {
  refused_since_report_.fetch_add(1, std::memory_order_relaxed);
  switch (refusal) {
    case MemoryRefusal::key:
    case MemoryRefusal::larger_than_key_share:
      key_shed().count_refusal();
      break;
    case MemoryRefusal::user:
    case MemoryRefusal::larger_than_user_part:
      user_shed().count_refusal();
      break;
    case MemoryRefusal::none:
    case MemoryRefusal::total:
    case MemoryRefusal::larger_than_budget:
      total_shed().count_refusal();
      break;
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = last_report_.load(std::memory_order_relaxed);
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kReportEvery).count();
  if (last != 0 && now - last < every) return;
  if (!last_report_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const std::size_t refused = refused_since_report_.exchange(0, std::memory_order_relaxed);
  try {
    logger("runtime")->warn(
        "Memory budget reached ({} of {} MiB held for callers{}): {} {} refused since the last report",
        used() / kMiB, total_bytes() / kMiB, refusal_reason(refusal), refused, kind_name(kind));
  } catch (...) {
  }
}

MemoryBudget& memory_budget() {
  static MemoryBudget budget(kUnlimited, kUnlimited, kUnlimited);
  return budget;
}

void configure_memory_budget(const MemoryBudgetSettings& settings) {
  memory_budget().set_limits(settings.total_bytes, settings.per_key_bytes(), settings.per_user_bytes());
  total_shed().set_bound(settings.total_bytes / kMiB);
  key_shed().set_bound(settings.per_key_bytes() / kMiB);
  user_shed().set_bound(settings.per_user_bytes() / kMiB);
}

MemoryOwner current_memory_owner() noexcept { return unpacked(owner_of_fiber().get()); }

void count_memory_under_key(std::string_view client_key, std::string_view user_token) noexcept {
  owner_of_fiber().set(packed(MemoryBudget::owner_of(client_key, user_token)));
}

MemoryOwnerScope::MemoryOwnerScope(MemoryOwner owner) noexcept : previous_(current_memory_owner()) {
  owner_of_fiber().set(packed(owner));
}

MemoryOwnerScope::~MemoryOwnerScope() { owner_of_fiber().set(packed(previous_)); }

MemoryReservation::MemoryReservation(HeldFor kind, MemoryOwner owner, MemoryBudget& budget) noexcept
    : budget_(&budget), owner_(owner), kind_(kind) {}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : budget_(other.budget_), owner_(other.owner_), bytes_(other.bytes_), kind_(other.kind_) {
  other.bytes_ = 0;
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    owner_ = other.owner_;
    bytes_ = other.bytes_;
    kind_ = other.kind_;
    other.bytes_ = 0;
  }
  return *this;
}

MemoryRefusal MemoryReservation::try_grow(std::size_t bytes) noexcept {
  if (budget_ == nullptr || bytes == 0) return MemoryRefusal::none;
  MemoryRefusal refusal = MemoryRefusal::none;
  if (bytes_ + bytes > budget_->total_bytes()) {
    refusal = MemoryRefusal::larger_than_budget;
  } else if (owner_.key != 0 && bytes_ + bytes > budget_->per_key_bytes()) {
    refusal = MemoryRefusal::larger_than_key_share;
  } else if (owner_.user != 0 && bytes_ + bytes > budget_->per_user_bytes()) {
    refusal = MemoryRefusal::larger_than_user_part;
  } else {
    refusal = budget_->try_take(owner_, kind_, bytes);
  }
  if (refusal == MemoryRefusal::none) {
    bytes_ += bytes;
  } else {
    budget_->report_refusal(kind_, refusal);
  }
  return refusal;
}

void MemoryReservation::grow(std::size_t bytes) {
  const MemoryRefusal refusal = try_grow(bytes);
  if (refusal != MemoryRefusal::none) throw_memory_refusal(refusal);
}

void MemoryReservation::grow_admitted(std::size_t bytes) noexcept {
  if (budget_ == nullptr) return;
  budget_->take(owner_, kind_, bytes);
  bytes_ += bytes;
}

void MemoryReservation::grow_to(std::size_t bytes) {
  if (bytes > bytes_) {
    grow(bytes - bytes_);
  } else {
    shrink(bytes_ - bytes);
  }
}

void MemoryReservation::shrink(std::size_t bytes) noexcept {
  bytes = std::min(bytes, bytes_);
  if (budget_ != nullptr) budget_->give_back(owner_, kind_, bytes);
  bytes_ -= bytes;
}

void MemoryReservation::release() noexcept { shrink(bytes_); }

void MemoryReservation::move_to(MemoryOwner owner) noexcept {
  if (owner == owner_) return;
  if (budget_ != nullptr && bytes_ > 0) {
    budget_->give_back(owner_, kind_, bytes_);
    budget_->take(owner, kind_, bytes_);
  }
  owner_ = owner;
}

StopReason stop_reason_of(MemoryRefusal refusal) noexcept {
  switch (refusal) {
    case MemoryRefusal::larger_than_budget:
    case MemoryRefusal::larger_than_key_share:
    case MemoryRefusal::larger_than_user_part:
      return StopReason::memory_never_fits;
    case MemoryRefusal::none:
    case MemoryRefusal::total:
    case MemoryRefusal::key:
    case MemoryRefusal::user:
      break;
  }
  return StopReason::memory_full;
}

std::string_view memory_refusal_text(MemoryRefusal refusal) noexcept {
  switch (refusal) {
    case MemoryRefusal::key:
      return "This client key holds its whole share of the server's memory (VESK_MEMORY_KEY_SHARE_PERCENT); "
             "try again shortly";
    case MemoryRefusal::user:
      return "This user of the client key holds its whole part of the key's share of the server's memory "
             "(VESK_MEMORY_KEY_SHARE_PERCENT); try again shortly";
    case MemoryRefusal::larger_than_key_share:
      return "This request needs more memory than one client key may hold (VESK_MEMORY_KEY_SHARE_PERCENT of "
             "VESK_MEMORY_BUDGET_MB); it cannot succeed as sent";
    case MemoryRefusal::larger_than_user_part:
      return "This request needs more memory than one user of a client key may hold "
             "(VESK_MEMORY_KEY_SHARE_PERCENT of the key's share); it cannot succeed as sent";
    case MemoryRefusal::larger_than_budget:
      return "This request needs more memory than the server may hold for callers (VESK_MEMORY_BUDGET_MB); "
             "it cannot succeed as sent";
    case MemoryRefusal::none:
    case MemoryRefusal::total:
      break;
  }
  return "The server holds all the memory it may hold for callers (VESK_MEMORY_BUDGET_MB); try again shortly";
}

void throw_memory_refusal(MemoryRefusal refusal) {
  throw WorkRefused(std::string(memory_refusal_text(refusal)), stop_reason_of(refusal));
}

}  // namespace vesk::host::runtime
