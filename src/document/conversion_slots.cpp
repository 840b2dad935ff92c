#include "document/conversion_slots.hpp"

#include "document/pandoc.hpp"
#include "host/logging.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_stopped.hpp"

#include <algorithm>
#include <stdexcept>
#include <unistd.h>

namespace vesk::document {
namespace {

host::runtime::SheddingPoint& shed() {
  static host::runtime::SheddingPoint& point =
      host::runtime::shedding_point("document conversions at once", "VESK_DOCUMENT_MAX_CONVERSIONS");
  return point;
}

}  // namespace

ConversionSlots::Slot::~Slot() {
  if (slots_ != nullptr) slots_->release(owner_);
}

ConversionSlots::ConversionSlots(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  shed().set_bound(capacity_);
}

ConversionSlots::Slot ConversionSlots::acquire() {
  const host::runtime::MemoryOwner owner = host::runtime::current_memory_owner();
  const std::lock_guard lock(mutex_);
  if (in_use_ >= capacity_) {
    // It waits for a slot: from now on a key past its share gives way.
    shares_.note_waiting(owner);
    shed().count_refusal();
    throw host::runtime::WorkRefused("Too many document conversions are running; try again shortly.",
                                     host::runtime::StopReason::lane_full);
  }
  const host::runtime::MemoryRefusal refusal = shares_.try_take(owner, capacity_);
  if (refusal != host::runtime::MemoryRefusal::none) {
    shed().count_refusal();
    throw host::runtime::WorkRefused(
        refusal == host::runtime::MemoryRefusal::key
            ? "This client key already runs its share of the document conversions while other callers wait "
              "(VESK_MEMORY_KEY_SHARE_PERCENT of " + std::to_string(capacity_) + "); try again shortly."
            : "This user of the client key already runs its part of the key's share of the document conversions "
              "while the key's other users wait (VESK_MEMORY_KEY_SHARE_PERCENT of it); try again shortly.",
        host::runtime::StopReason::lane_full);
  }
  ++in_use_;
  return Slot(this, owner);
}

void ConversionSlots::set_capacity(std::size_t capacity) {
  const std::lock_guard lock(mutex_);
  capacity_ = std::max<std::size_t>(capacity, 1);
  shed().set_bound(capacity_);
}

std::size_t ConversionSlots::capacity() const {
  const std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t ConversionSlots::in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_;
}

void ConversionSlots::release(host::runtime::MemoryOwner owner) {
  const std::lock_guard lock(mutex_);
  shares_.give_back(owner);
  --in_use_;
}

std::size_t default_conversion_capacity(unsigned long memory_bytes_each) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0 || memory_bytes_each == 0) return 1;
  const auto memory = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
  return std::max<std::size_t>(1, static_cast<std::size_t>(memory / 2 / memory_bytes_each));
}

ConversionSlots& conversion_slots() {
  static ConversionSlots slots(default_conversion_capacity(PandocLimits{}.memory_bytes));
  return slots;
}

void configure_conversion_slots(const host::ConfigService& config) {
  const long wanted = config.get_int("VESK_DOCUMENT_MAX_CONVERSIONS", 0);
  if (wanted < 0) throw std::invalid_argument("setting VESK_DOCUMENT_MAX_CONVERSIONS must be 0 or more");
  const long budget_mb = config.get_int("VESK_CONVERSION_MEMORY_MB", 0);
  if (budget_mb < 0) throw std::invalid_argument("setting VESK_CONVERSION_MEMORY_MB must be 0 or more");
  const unsigned long each = PandocLimits{}.memory_bytes;
  std::size_t capacity = wanted == 0 ? default_conversion_capacity(each) : static_cast<std::size_t>(wanted);
  // Each child may hold `each`: the lane as a whole stays inside the budget.
  if (budget_mb > 0) {
    const auto fit = std::max<std::size_t>(1, (static_cast<unsigned long long>(budget_mb) << 20) / each);
    if (capacity > fit) {
      host::logger("document")->warn(
          "Document conversions: {} at once would need more than VESK_CONVERSION_MEMORY_MB ({} MiB) at {} MiB "
          "each: at most {} at once",
          capacity, budget_mb, each >> 20, fit);
      capacity = fit;
    }
  }
  conversion_slots().set_capacity(capacity);
  // The children's memory is their own processes' address space, apart from
  // the server's memory budget (what they hand back counts in that budget as
  // it is read): said as such, not as a figure beside the budget's.
  host::logger("document")->info(
      "Document conversions: at most {} at once (VESK_DOCUMENT_MAX_CONVERSIONS); while others wait, one client key "
      "may run {} of them and one verified user of a key {} (VESK_MEMORY_KEY_SHARE_PERCENT), else any free one; each "
      "runs in a child of up to {} MiB of address space, outside the memory budget ({})",
      capacity, host::runtime::KeyShares::share_of(capacity), host::runtime::KeyShares::user_share_of(capacity),
      each >> 20,
      budget_mb > 0 ? "at most " + std::to_string(budget_mb) + " MiB for all children, VESK_CONVERSION_MEMORY_MB"
                    : std::string("VESK_CONVERSION_MEMORY_MB unset: bounded by the count alone"));
}

}  // namespace vesk::document
