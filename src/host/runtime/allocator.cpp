#include "host/runtime/allocator.hpp"

#include <cstdint>

#ifdef VESK_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>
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

void return_freed_pages() noexcept {
  (void)::mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  std::size_t mib[3];
  std::size_t length = sizeof(mib) / sizeof(mib[0]);
  if (::mallctlnametomib("arena.0.purge", mib, &length) != 0) return;
  mib[1] = MALLCTL_ARENAS_ALL;
  (void)::mallctlbymib(mib, length, nullptr, nullptr, nullptr, 0);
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
void return_freed_pages() noexcept {}
void restart_allocator_threads() noexcept {}
#endif

}  // namespace vesk::host::runtime
