#include "document/conversion_permits.hpp"

#include "document/pandoc.hpp"
#include "host/logging.hpp"

#include <algorithm>
#include <stdexcept>
#include <unistd.h>

namespace vesk::document {

std::size_t default_conversion_capacity(unsigned long memory_bytes_each) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0 || memory_bytes_each == 0) return 1;
  const auto memory = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
  return std::max<std::size_t>(1, static_cast<std::size_t>(memory / 2 / memory_bytes_each));
}

host::runtime::CountedPermits& conversion_permits() {
  static host::runtime::CountedPermits permits(host::runtime::ShedAt::document_conversions, "document conversions",
                                               default_conversion_capacity(PandocLimits{}.memory_bytes));
  return permits;
}

void configure_conversion_permits(const host::ConfigService& config) {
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
  conversion_permits().set_capacity(capacity);
  // The children's memory is their own processes' address space, apart from
  // the server's memory budget (what they hand back counts in that budget as
  // it is read): said as such, not as a figure beside the budget's.
  host::logger("document")->info(
      "Document conversions: at most {} at once (VESK_DOCUMENT_MAX_CONVERSIONS), taken in turns by client keys and "
      "their users (a freed one goes to the waiting key holding fewest); each runs in a child of up to {} MiB of "
      "address space, outside the memory budget ({})",
      capacity, each >> 20,
      budget_mb > 0 ? "at most " + std::to_string(budget_mb) + " MiB for all children, VESK_CONVERSION_MEMORY_MB"
                    : std::string("VESK_CONVERSION_MEMORY_MB unset: bounded by the count alone"));
}

}  // namespace vesk::document
