#include "host/runtime/counted_memory_resource.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace vesk::host::runtime {
namespace {

// Each block carries its own size just before it: a resource built on this
// one may give a block back naming another size than it asked for (Boost
// 1.81's monotonic_resource does), and the count must come back to exactly
// what it was.
std::size_t header_bytes(std::size_t alignment) { return std::max(alignment, sizeof(std::size_t)); }

}  // namespace

void* CountedMemoryResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  const std::size_t header = header_bytes(alignment);
  const std::size_t total = header + bytes;
  if (refusal_ == MemoryRefusal::none) refusal_ = held_.try_grow(total);
  if (refusal_ != MemoryRefusal::none) held_.grow_admitted(total);
  unsigned char* base = nullptr;
  try {
    base = static_cast<unsigned char*>(::operator new(total, std::align_val_t(alignment)));
  } catch (...) {
    held_.shrink(total);
    throw;
  }
  std::memcpy(base + header - sizeof(std::size_t), &total, sizeof total);
  return base + header;
}

void CountedMemoryResource::do_deallocate(void* pointer, std::size_t, std::size_t alignment) {
  const std::size_t header = header_bytes(alignment);
  unsigned char* base = static_cast<unsigned char*>(pointer) - header;
  std::size_t total = 0;
  std::memcpy(&total, base + header - sizeof(std::size_t), sizeof total);
  ::operator delete(base, total, std::align_val_t(alignment));
  held_.shrink(total);
}

void CountedMemoryResource::throw_if_refused() const {
  if (refusal_ != MemoryRefusal::none) throw_memory_refusal(refusal_);
}

}  // namespace vesk::host::runtime
