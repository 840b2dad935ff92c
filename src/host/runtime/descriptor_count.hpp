#pragma once
// Descriptors counted against a cap by whoever opens them. The open-files
// limit is the process's, and a descriptor nobody counts is one the cap
// cannot keep room for: a server counts the spool files its connections
// hold with their sockets, so that together they stay within it.
//
//   DescriptorSlot slot = DescriptorSlot::take(count, most);   // empty when `most` are counted
//   if (!slot) ...refuse...
//   ... the slot goes with the descriptor, and is let go once it is closed

#include <atomic>
#include <cstddef>
#include <memory>

namespace vesk::host::runtime {

// How many descriptors are counted now. Thread-safe.
class DescriptorCount {
 public:
  [[nodiscard]] std::size_t open() const noexcept { return open_.load(std::memory_order_relaxed); }

 private:
  friend class DescriptorSlot;
  std::atomic<std::size_t> open_{0};
};

// One descriptor counted in a DescriptorCount until the slot goes. Movable;
// one holder at a time.
class DescriptorSlot {
 public:
  DescriptorSlot() noexcept = default;
  // One more in `count` while fewer than `most` are counted there; an empty
  // slot, counting nothing, otherwise.
  [[nodiscard]] static DescriptorSlot take(std::shared_ptr<DescriptorCount> count, std::size_t most) noexcept;

  DescriptorSlot(DescriptorSlot&& other) noexcept = default;
  DescriptorSlot& operator=(DescriptorSlot&& other) noexcept;
  DescriptorSlot(const DescriptorSlot&) = delete;
  DescriptorSlot& operator=(const DescriptorSlot&) = delete;
  ~DescriptorSlot() { release(); }

  [[nodiscard]] explicit operator bool() const noexcept { return count_ != nullptr; }
  void release() noexcept;

 private:
  std::shared_ptr<DescriptorCount> count_;
};

}  // namespace vesk::host::runtime
