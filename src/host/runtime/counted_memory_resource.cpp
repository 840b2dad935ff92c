#include "host/runtime/counted_memory_resource.hpp"

#include <new>

namespace vesk::host::runtime {

void* CountedMemoryResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  if (refusal_ == MemoryRefusal::none) refusal_ = held_.try_grow(bytes);
  if (refusal_ != MemoryRefusal::none) held_.grow_admitted(bytes);
  try {
    return ::operator new(bytes, std::align_val_t(alignment));
  } catch (...) {
    held_.shrink(bytes);
    throw;
  }
}

void CountedMemoryResource::do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) {
  ::operator delete(pointer, bytes, std::align_val_t(alignment));
  held_.shrink(bytes);
}

void CountedMemoryResource::throw_if_refused() const {
  if (refusal_ != MemoryRefusal::none) throw_memory_refusal(refusal_);
}

}  // namespace vesk::host::runtime
