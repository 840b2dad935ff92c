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
constexpr std::size_t kOpStorageBytes = 320;

// Room for the one socket operation (or timer wait) a connection has under
// way at a time, so starting one allocates nothing; a larger or overlapping
// one falls back to the heap.
class OpStorage {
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
  alignas(std::max_align_t) unsigned char storage_[kOpStorageBytes];
  bool in_use_ = false;
};

template <class T>
struct OpAllocator {
  using value_type = T;
  OpStorage* storage;
  explicit OpAllocator(OpStorage* s) noexcept : storage(s) {}
  template <class U>
  OpAllocator(const OpAllocator<U>& other) noexcept : storage(other.storage) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(storage->allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, std::size_t) noexcept { storage->deallocate(pointer); }
  template <class U>
  bool operator==(const OpAllocator<U>& other) const noexcept {
    return storage == other.storage;
  }
  template <class U>
  bool operator!=(const OpAllocator<U>& other) const noexcept {
    return storage != other.storage;
  }
};

template <class Handler>
auto in_storage(OpStorage& storage, Handler&& handler) {
  return boost::asio::bind_allocator(OpAllocator<int>(&storage), std::forward<Handler>(handler));
}

}  // namespace vesk::web::http_transport
