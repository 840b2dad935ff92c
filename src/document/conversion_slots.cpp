#include "document/conversion_slots.hpp"

#include "document/pandoc.hpp"
#include "host/errors.hpp"

#include <algorithm>
#include <stdexcept>
#include <unistd.h>

namespace vesk::document {

ConversionSlots::Slot::~Slot() {
  if (owner_ != nullptr) owner_->release();
}

ConversionSlots::ConversionSlots(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

ConversionSlots::Slot ConversionSlots::acquire() {
  const std::lock_guard lock(mutex_);
  if (in_use_ >= capacity_) {
    throw host::BusyException("Too many document conversions are running; try again shortly.");
  }
  ++in_use_;
  return Slot(this);
}

void ConversionSlots::set_capacity(std::size_t capacity) {
  const std::lock_guard lock(mutex_);
  capacity_ = std::max<std::size_t>(capacity, 1);
}

std::size_t ConversionSlots::capacity() const {
  const std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t ConversionSlots::in_use() const {
  const std::lock_guard lock(mutex_);
  return in_use_;
}

void ConversionSlots::release() {
  const std::lock_guard lock(mutex_);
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
  conversion_slots().set_capacity(wanted == 0 ? default_conversion_capacity(PandocLimits{}.memory_bytes)
                                              : static_cast<std::size_t>(wanted));
}

}  // namespace vesk::document
