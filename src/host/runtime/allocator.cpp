#include "host/runtime/allocator.hpp"

#include <cstdint>

#ifdef VESK_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>

#include <atomic>
#include <thread>
#endif

namespace vesk::host::runtime {

#ifdef VESK_WITH_JEMALLOC
namespace {

template <class Value>
bool read(const char* name, Value& value) noexcept {
  std::size_t size = sizeof(Value);
  return ::mallctl(name, &value, &size, nullptr, 0) == 0 && size == sizeof(Value);
}

// A figure of every arena together: `name` with arena 0 in it, read for all.
bool read_all_arenas(const char* name, std::size_t arena_at, std::size_t& value) noexcept {
  std::size_t mib[8];
  std::size_t length = sizeof(mib) / sizeof(mib[0]);
  if (::mallctlnametomib(name, mib, &length) != 0 || arena_at >= length) return false;
  mib[arena_at] = MALLCTL_ARENAS_ALL;
  std::size_t size = sizeof(value);
  return ::mallctlbymib(mib, length, &value, &size, nullptr, 0) == 0;
}

}  // namespace

std::optional<AllocatorSettings> allocator_settings() noexcept {
  bool background = false;
  unsigned arenas = 0;
  ssize_t dirty = 0;
  ssize_t muzzy = 0;
  if (!read("background_thread", background) || !read("opt.narenas", arenas) || !read("opt.dirty_decay_ms", dirty) ||
      !read("opt.muzzy_decay_ms", muzzy)) {
    return std::nullopt;
  }
  return AllocatorSettings{.background_threads = background, .arenas = arenas, .dirty_decay_ms = dirty,
                           .muzzy_decay_ms = muzzy};
}

std::size_t allocated_bytes() noexcept {
  // The figures are those of the last epoch: moving it on reads them anew.
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  if (::mallctl("epoch", &epoch, &size, &epoch, size) != 0) return 0;
  std::size_t allocated = 0;
  std::size_t cached = 0;  // freed, and kept by a thread's cache for its next allocations
  if (!read("stats.allocated", allocated) || !read_all_arenas("stats.arenas.0.tcache_bytes", 2, cached)) return 0;
  return allocated > cached ? allocated - cached : 0;
}

void give_back_thread_cache() noexcept { (void)::mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0); }

void return_freed_pages() noexcept {
  give_back_thread_cache();
  std::size_t mib[3];
  std::size_t length = sizeof(mib) / sizeof(mib[0]);
  if (::mallctlnametomib("arena.0.purge", mib, &length) != 0) return;
  mib[1] = MALLCTL_ARENAS_ALL;
  (void)::mallctlbymib(mib, length, nullptr, nullptr, nullptr, 0);
}

namespace {

// The bound on freed pages, what was given back since the last look, and
// the looks asked for, which the looking thread waits on.
struct FreedPages {
  std::atomic<std::size_t> bound{0};
  std::atomic<std::size_t> given_back{0};
  std::atomic<std::uint32_t> looks{0};
  std::atomic<bool> started{false};
};

// Never destroyed: the looking thread waits on it until the process ends.
FreedPages& freed_pages() {
  static auto* const pages = new FreedPages;
  return *pages;
}

// Freed pages the allocator holds, every arena together (dirty: muzzy decay is 0).
std::size_t freed_page_bytes() noexcept {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  if (::mallctl("epoch", &epoch, &size, &epoch, size) != 0) return 0;
  std::size_t pages = 0;
  std::size_t page = 0;
  if (!read_all_arenas("stats.arenas.0.pdirty", 2, pages) || !read("arenas.page", page)) return 0;
  return pages * page;
}

void purge_every_arena() noexcept {
  std::size_t mib[3];
  std::size_t length = sizeof(mib) / sizeof(mib[0]);
  if (::mallctlnametomib("arena.0.purge", mib, &length) != 0) return;
  mib[1] = MALLCTL_ARENAS_ALL;
  (void)::mallctlbymib(mib, length, nullptr, nullptr, nullptr, 0);
}

[[noreturn]] void look_at_freed_pages() {
  FreedPages& pages = freed_pages();
  std::uint32_t seen = pages.looks.load(std::memory_order_acquire);
  for (;;) {
    pages.looks.wait(seen, std::memory_order_acquire);
    seen = pages.looks.load(std::memory_order_acquire);
    const std::size_t bound = pages.bound.load(std::memory_order_relaxed);
    if (bound != 0 && freed_page_bytes() > bound) purge_every_arena();
  }
}

}  // namespace

void bound_freed_pages(std::size_t bytes) {
  FreedPages& pages = freed_pages();
  pages.bound.store(bytes, std::memory_order_relaxed);
  if (bytes == 0) return;
  // A thread of its own, no carrier: it waits for each look it is asked for.
  if (!pages.started.exchange(true)) std::thread([] { look_at_freed_pages(); }).detach();
}

void note_freed(std::size_t bytes) noexcept {
  FreedPages& pages = freed_pages();
  const std::size_t step = pages.bound.load(std::memory_order_relaxed) / 4;
  if (step == 0) return;
  if (pages.given_back.fetch_add(bytes, std::memory_order_relaxed) + bytes < step) return;
  // One of the frees crossing the step asks for the look.
  if (pages.given_back.exchange(0, std::memory_order_relaxed) < step) return;
  pages.looks.fetch_add(1, std::memory_order_release);
  pages.looks.notify_one();
}

void restart_allocator_threads() noexcept {
  // As the process was set to start (MALLOC_CONF may have turned them off).
  bool configured = false;
  if (!read("opt.background_thread", configured) || !configured) return;
  (void)::mallctl("background_thread", nullptr, nullptr, &configured, sizeof(configured));
}
#else
std::optional<AllocatorSettings> allocator_settings() noexcept { return std::nullopt; }
std::size_t allocated_bytes() noexcept { return 0; }
void give_back_thread_cache() noexcept {}
void return_freed_pages() noexcept {}
void bound_freed_pages(std::size_t) {}
void note_freed(std::size_t) noexcept {}
void restart_allocator_threads() noexcept {}
#endif

}  // namespace vesk::host::runtime
