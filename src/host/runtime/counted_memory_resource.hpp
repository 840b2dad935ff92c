#pragma once
// A memory resource whose every block counts against the memory budget. A
// value built on it (a parsed body's arena, say) cannot be stopped half-way
// by an exception (the parser must not be unwound from inside its events),
// so blocks past the budget are still given and counted, the refusal is
// kept, and the work that built the value answers 503 once it is done: the
// process passes its budget by at most that one value.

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
  // Whether a block was given past the budget (or the key's share).
  [[nodiscard]] MemoryRefusal refusal() const noexcept { return refusal_; }
  // Throws BusyException (503) when a block was given past the budget.
  void throw_if_refused() const;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override;
  [[nodiscard]] bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  MemoryReservation held_;
  MemoryRefusal refusal_ = MemoryRefusal::none;
};

}  // namespace vesk::host::runtime
