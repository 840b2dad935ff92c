#pragma once
// A memory resource whose every block counts against the memory budget: an
// arena built on it (a parsed body's, say) holds no byte the budget has not
// granted. Past the budget an allocation throws BusyException (503), so the
// work building the value stops there and gives back what it took.

#include "host/runtime/memory_budget.hpp"

#include <boost/json/memory_resource.hpp>

#include <cstddef>

namespace vesk::host::runtime {

class CountedMemoryResource final : public boost::json::memory_resource {
 public:
  // Counts against the current key's share.
  explicit CountedMemoryResource(HeldFor kind) noexcept : held_(kind) {}
  CountedMemoryResource(const CountedMemoryResource&) = delete;
  CountedMemoryResource& operator=(const CountedMemoryResource&) = delete;

  // The bytes it holds now.
  [[nodiscard]] std::size_t bytes() const noexcept { return held_.bytes(); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override;
  [[nodiscard]] bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  MemoryReservation held_;
};

}  // namespace vesk::host::runtime
