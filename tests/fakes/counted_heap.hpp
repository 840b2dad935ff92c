#pragma once
// Counts what a test program takes from the heap by replacing its operator new and
// delete, so a test can say how many bytes or blocks some work took. The replacements
// are the program's own and are defined here: include this in exactly one source of a
// test executable.

#include "fakes/operator_new_forms.hpp"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vesk::fakes::counted_heap {

// Bytes held now (the blocks' usable sizes).
inline std::atomic<std::size_t> held{0};
// The most held at once since the last reset_peak().
inline std::atomic<std::size_t> peak{0};
// Blocks taken so far.
inline std::atomic<std::size_t> allocations{0};

// Starts a new peak from what is held now, and returns that.
inline std::size_t reset_peak() {
  const std::size_t now = held.load();
  peak = now;
  return now;
}

inline void note_taken(void* p) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t now = held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t most = peak.load();
  while (now > most && !peak.compare_exchange_weak(most, now)) {
  }
}

}  // namespace vesk::fakes::counted_heap

// Kept out of line, as is operator delete: inlined into a caller, either would let the
// compiler see malloc() and free() paired with the other form.
[[gnu::noinline]] void* operator new(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  vesk::fakes::counted_heap::note_taken(p);
  return p;
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  vesk::fakes::counted_heap::held.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
