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

FiberSlot& key_slot_of_fiber() {
  static FiberSlot slot;
  return slot;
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

std::string_view refusal_reason(MemoryRefusal refusal) {
  switch (refusal) {
    case MemoryRefusal::key:
      return ", one key holding its whole share";
    case MemoryRefusal::larger_than_key_share:
      return ", one request asking for more than a key's share";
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

MemoryBudget::MemoryBudget(std::size_t total_bytes, std::size_t per_key_bytes)
    : total_(total_bytes), per_key_(per_key_bytes) {}

void MemoryBudget::set_limits(std::size_t total_bytes, std::size_t per_key_bytes) noexcept {
  total_.store(total_bytes, std::memory_order_relaxed);
  per_key_.store(per_key_bytes, std::memory_order_relaxed);
}

MemoryRefusal MemoryBudget::try_take(std::size_t key_slot, HeldFor kind, std::size_t bytes) noexcept {
  if (bytes == 0) return MemoryRefusal::none;
  // Added first and taken back on refusal: two callers racing for the last
  // bytes may both be refused, but the count never passes the bound.
  const std::size_t before = used_.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes > total_.load(std::memory_order_relaxed)) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
    return MemoryRefusal::total;
  }
  if (key_slot != 0) {
    auto& share = by_key_[key_slot % kKeySlots];
    const std::size_t held = share.fetch_add(bytes, std::memory_order_relaxed);
    if (held + bytes > per_key_.load(std::memory_order_relaxed)) {
      share.fetch_sub(bytes, std::memory_order_relaxed);
      used_.fetch_sub(bytes, std::memory_order_relaxed);
      return MemoryRefusal::key;
    }
  }
  by_kind_[static_cast<std::size_t>(kind)].fetch_add(bytes, std::memory_order_relaxed);
  return MemoryRefusal::none;
}

void MemoryBudget::take(std::size_t key_slot, HeldFor kind, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  used_.fetch_add(bytes, std::memory_order_relaxed);
  if (key_slot != 0) by_key_[key_slot % kKeySlots].fetch_add(bytes, std::memory_order_relaxed);
  by_kind_[static_cast<std::size_t>(kind)].fetch_add(bytes, std::memory_order_relaxed);
}

void MemoryBudget::give_back(std::size_t key_slot, HeldFor kind, std::size_t bytes) noexcept {
  if (bytes == 0) return;
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  if (key_slot != 0) by_key_[key_slot % kKeySlots].fetch_sub(bytes, std::memory_order_relaxed);
  by_kind_[static_cast<std::size_t>(kind)].fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t MemoryBudget::used(HeldFor kind) const noexcept {
  return by_kind_[static_cast<std::size_t>(kind)].load(std::memory_order_relaxed);
}

std::size_t MemoryBudget::used_by_key(std::size_t key_slot) const noexcept {
  return key_slot == 0 ? 0 : by_key_[key_slot % kKeySlots].load(std::memory_order_relaxed);
}

std::size_t MemoryBudget::key_slot(std::string_view key) noexcept {
  return 1 + std::hash<std::string_view>{}(key) % (kKeySlots - 1);
}

void MemoryBudget::report_refusal(HeldFor kind, MemoryRefusal refusal) noexcept {
  refused_since_report_.fetch_add(1, std::memory_order_relaxed);
  const bool by_key = refusal == MemoryRefusal::key || refusal == MemoryRefusal::larger_than_key_share;
  (by_key ? key_shed() : total_shed()).count_refusal();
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
  static MemoryBudget budget(kUnlimited, kUnlimited);
  return budget;
}

void configure_memory_budget(const MemoryBudgetSettings& settings) {
  memory_budget().set_limits(settings.total_bytes, settings.per_key_bytes());
  total_shed().set_bound(settings.total_bytes / kMiB);
  key_shed().set_bound(settings.per_key_bytes() / kMiB);
}

std::size_t current_memory_key() noexcept { return key_slot_of_fiber().get(); }

void count_memory_under_key(std::string_view client_key) noexcept {
  key_slot_of_fiber().set(MemoryBudget::key_slot(client_key));
}

MemoryKeyScope::MemoryKeyScope(std::size_t key_slot) noexcept : previous_(current_memory_key()) {
  key_slot_of_fiber().set(key_slot);
}

MemoryKeyScope::~MemoryKeyScope() { key_slot_of_fiber().set(previous_); }

MemoryReservation::MemoryReservation(HeldFor kind, std::size_t key_slot, MemoryBudget& budget) noexcept
    : budget_(&budget), key_slot_(key_slot), kind_(kind) {}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : budget_(other.budget_), key_slot_(other.key_slot_), bytes_(other.bytes_), kind_(other.kind_) {
  other.bytes_ = 0;
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = other.budget_;
    key_slot_ = other.key_slot_;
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
  } else if (key_slot_ != 0 && bytes_ + bytes > budget_->per_key_bytes()) {
    refusal = MemoryRefusal::larger_than_key_share;
  } else {
    refusal = budget_->try_take(key_slot_, kind_, bytes);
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
  budget_->take(key_slot_, kind_, bytes);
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
  if (budget_ != nullptr) budget_->give_back(key_slot_, kind_, bytes);
  bytes_ -= bytes;
}

void MemoryReservation::release() noexcept { shrink(bytes_); }

void MemoryReservation::move_to_key(std::size_t key_slot) noexcept {
  if (key_slot == key_slot_) return;
  if (budget_ != nullptr && bytes_ > 0) {
    budget_->give_back(key_slot_, kind_, bytes_);
    budget_->take(key_slot, kind_, bytes_);
  }
  key_slot_ = key_slot;
}

int memory_refusal_status(MemoryRefusal refusal) noexcept {
  return refusal == MemoryRefusal::larger_than_budget || refusal == MemoryRefusal::larger_than_key_share ? 413 : 503;
}

std::string_view memory_refusal_text(MemoryRefusal refusal) noexcept {
  switch (refusal) {
    case MemoryRefusal::key:
      return "This client key holds its whole share of the server's memory (VESK_MEMORY_KEY_SHARE_PERCENT); "
             "try again shortly";
    case MemoryRefusal::larger_than_key_share:
      return "This request needs more memory than one client key may hold (VESK_MEMORY_KEY_SHARE_PERCENT of "
             "VESK_MEMORY_BUDGET_MB); it cannot succeed as sent";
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
  if (memory_refusal_status(refusal) == 413) throw VeskException(std::string(memory_refusal_text(refusal)), 413);
  throw BusyException(std::string(memory_refusal_text(refusal)));
}

}  // namespace vesk::host::runtime
