#pragma once
// The forms of operator new and delete that a program's own replacement of
// operator new(std::size_t) and operator delete(void*) leaves undefined, sent to
// those two as the C++ library's own forms send them. The allocator defines every
// form itself: without these, an array or a nothrow new would take its block from
// the allocator past the replacement, uncounted. Include once, in the source that
// defines the two. (The aligned forms go to the allocator, as they did
// in the C++ library: neither replacement counts them.)

#include <cstddef>
#include <new>

void* operator new[](std::size_t bytes) { return operator new(bytes); }

void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return operator new(bytes);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return operator new(bytes);
  } catch (...) {
    return nullptr;
  }
}

void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
