#include "host/runtime/descriptor_count.hpp"

#include <utility>

namespace vesk::host::runtime {

DescriptorSlot DescriptorSlot::take(std::shared_ptr<DescriptorCount> count, std::size_t most) noexcept {
  DescriptorSlot slot;
  if (!count) return slot;
  std::size_t open = count->open_.load(std::memory_order_relaxed);
  do {
    if (open >= most) return slot;
  } while (!count->open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  slot.count_ = std::move(count);
  return slot;
}

DescriptorSlot& DescriptorSlot::operator=(DescriptorSlot&& other) noexcept {
  if (this != &other) {
    release();
    count_ = std::move(other.count_);
  }
  return *this;
}

void DescriptorSlot::release() noexcept {
  if (const std::shared_ptr<DescriptorCount> count = std::move(count_)) {
    count->open_.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace vesk::host::runtime
