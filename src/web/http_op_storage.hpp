#pragma once
// Storage a connection keeps for its socket operations, so that starting one
// allocates nothing. Private to the HTTP transport's connection files.

#include <boost/asio/bind_allocator.hpp>

#include <cstddef>
#include <new>
#include <utility>

namespace vesk::web::http_transport {

// Room a connection keeps for its socket operation and its timer wait (a
// write of an answer's head and body together included).
constexpr std::size_t kOpSlotBytes = 320;

// Room for the one socket operation (or timer wait) a connection has under
// way at a time, so starting one allocates nothing; a larger or overlapping
// one falls back to the heap.
class OpSlot {
 public:
  void* allocate(std::size_t size) {
    if (!in_use_ && size <= sizeof(storage_)) {
      in_use_ = true;
      return storage_;
    }
    return ::operator new(size);
  }
  void deallocate(void* pointer) noexcept {
    if (pointer == static_cast<void*>(storage_)) {
      in_use_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[kOpSlotBytes];
  bool in_use_ = false;
};

template <class T>
struct SlotAllocator {
  using value_type = T;
  OpSlot* slot;
  explicit SlotAllocator(OpSlot* s) noexcept : slot(s) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) noexcept : slot(other.slot) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(slot->allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, std::size_t) noexcept { slot->deallocate(pointer); }
  template <class U>
  bool operator==(const SlotAllocator<U>& other) const noexcept {
    return slot == other.slot;
  }
  template <class U>
  bool operator!=(const SlotAllocator<U>& other) const noexcept {
    return slot != other.slot;
  }
};

template <class Handler>
auto in_slot(OpSlot& slot, Handler&& handler) {
  return boost::asio::bind_allocator(SlotAllocator<int>(&slot), std::forward<Handler>(handler));
}

}  // namespace vesk::web::http_transport
