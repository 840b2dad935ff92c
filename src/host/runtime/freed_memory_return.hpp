#pragma once
// Gives memory freed after a burst back to the system. glibc keeps what its
// arenas free for reuse by the thread that freed it, and its mmap threshold
// rises to the largest block freed so far, so after one burst of large
// bodies later ones are carved from the arenas too: the process would keep
// its peak for good, idle or not. Large blocks are mapped on their own (and
// unmapped when freed), and a thread of this class's own looks every few
// seconds: when the arenas hold more free bytes than its threshold, it trims
// them (malloc_trim returns every free page, not only the heap's top).
//
// The look and the trim run on that thread, never on a carrier or a socket
// thread: a trim walks every arena and would hold up whatever ran there.

#include <chrono>
#include <cstddef>
#include <memory>

namespace vesk::host::runtime {

class FreedMemoryReturn {
 public:
  // Blocks of at least this size are mapped apart and unmapped when freed.
  static constexpr std::size_t kMappedApartBytes = 1024 * 1024;
  static constexpr std::size_t kDefaultThresholdBytes = 16 * 1024 * 1024;
  static constexpr std::chrono::seconds kDefaultPeriod{2};

  // Fixes the allocator's mapping threshold and starts the looking thread.
  explicit FreedMemoryReturn(std::size_t threshold_bytes = kDefaultThresholdBytes,
                             std::chrono::milliseconds period = kDefaultPeriod);
  ~FreedMemoryReturn();
  FreedMemoryReturn(const FreedMemoryReturn&) = delete;
  FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;

  // Bytes the allocator's arenas hold free (0 where the allocator cannot say).
  [[nodiscard]] static std::size_t free_in_arenas() noexcept;
  // The process's resident bytes (0 where the system cannot say).
  [[nodiscard]] static std::size_t resident_bytes() noexcept;
  // One look: trims when the arenas hold more than `threshold_bytes` free.
  // True when it trimmed.
  static bool return_if_above(std::size_t threshold_bytes) noexcept;

 private:
  // The looking thread and what stops it; only the program's main thread,
  // which makes and ends this, ever waits on them.
  struct Looker;
  std::unique_ptr<Looker> looker_;
};

}  // namespace vesk::host::runtime
