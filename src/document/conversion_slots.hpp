#pragma once
// How many conversions (pandoc runs, PDF readings) may run at once in this
// process. Each one is a child allowed gigabytes of address space, so without
// a bound a handful of hostile documents at once would hold more memory than
// the machine has; beyond the bound a conversion is refused at once (503 with
// Retry-After) rather than queued behind minutes-long work.

#include "host/config_service.hpp"
#include "host/runtime/key_shares.hpp"
#include "host/runtime/mutex.hpp"

#include <cstddef>
#include <mutex>

namespace vesk::document {

class ConversionSlots {
 public:
  // A conversion under way; its slot is free again when this goes.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : slots_(other.slots_), owner_(other.owner_) { other.slots_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class ConversionSlots;
    Slot(ConversionSlots* slots, host::runtime::MemoryOwner owner) : slots_(slots), owner_(owner) {}
    ConversionSlots* slots_;
    host::runtime::MemoryOwner owner_;
  };

  explicit ConversionSlots(std::size_t capacity);

  // A slot; host::runtime::WorkRefused (lane_full) when all are taken, or
  // when the caller's key holds its share of them, or the caller its part of
  // that share, while others wait for one (host::runtime::KeyShares).
  [[nodiscard]] Slot acquire();
  // Conversions already under way keep their slots; a lower bound applies as
  // they end.
  void set_capacity(std::size_t capacity);
  [[nodiscard]] std::size_t capacity() const;
  [[nodiscard]] std::size_t in_use() const;
  // Who was refused a slot lately, which makes the shares bind (tests set its window).
  [[nodiscard]] host::runtime::RecentWaiters& waiters() noexcept { return shares_.waiters(); }

 private:
  void release(host::runtime::MemoryOwner owner);

  mutable host::runtime::ThreadMutex mutex_;
  host::runtime::KeyShares shares_;
  std::size_t capacity_ VESK_GUARDED_BY(mutex_);
  std::size_t in_use_ VESK_GUARDED_BY(mutex_) = 0;
};

// The bound when none is set: as many conversions as half of this machine's
// memory holds at `memory_bytes_each`, at least one.
[[nodiscard]] std::size_t default_conversion_capacity(unsigned long memory_bytes_each);

// The process's slots, which every conversion of this module takes. The bound
// starts at default_conversion_capacity for the default memory limit of a
// conversion, until configure_conversion_slots sets it from the settings.
[[nodiscard]] ConversionSlots& conversion_slots();

// VESK_DOCUMENT_MAX_CONVERSIONS: conversions at once (unset or 0: the
// default above); VESK_CONVERSION_MEMORY_MB: the memory all conversion
// children may hold together (unset or 0: no more than the count gives), which
// lowers the count to what fits at a child's memory limit each. A negative
// value fails naming the setting.
void configure_conversion_slots(const host::ConfigService& config);

}  // namespace vesk::document
