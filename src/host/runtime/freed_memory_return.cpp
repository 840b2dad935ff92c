#include "host/runtime/freed_memory_return.hpp"

#include "host/runtime/native_mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vesk::host::runtime {

struct FreedMemoryReturn::Looker {
  Looker(std::size_t threshold, std::chrono::milliseconds every) : threshold_bytes(threshold), period(every) {}
  void run();

  const std::size_t threshold_bytes;
  const std::chrono::milliseconds period;
  NativeMutex mutex;
  std::condition_variable wake;
  bool stopping VESK_GUARDED_BY(mutex) = false;
  SinceTrim since_trim;  // the looking thread's only
  std::thread thread;
};

FreedMemoryReturn::FreedMemoryReturn(std::size_t threshold_bytes, std::chrono::milliseconds period)
    : looker_(std::make_unique<Looker>(threshold_bytes, period)) {
  // Setting the threshold also stops glibc from raising it after each large
  // free, which is what moves later large bodies into the arenas.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedApartBytes));
  // The threshold applies only where an arena's top has no room: grown by
  // glibc's usual pad (128 KiB) for each small block that finds none, the
  // top would have room for most large blocks, which it then holds as the
  // arena's own. With less than a large block's pad, each is mapped apart.
  (void)::mallopt(M_TOP_PAD, static_cast<int>(kMappedApartBytes / 2));
  // Setting it also leaves glibc's trim threshold at 128 KiB: every free at an arena's
  // top past that gives the pages back, and the next answer of that size faults them
  // all in again. Returning free memory is this looker's work, at its own threshold,
  // but for the top of a thread's arena, which malloc_trim never touches: only a free
  // in that arena gives it back, once it passes the trim threshold. So the threshold
  // is kArenaTopBytes: a block below the mapping threshold, freed and taken again,
  // does not cross it alone, and each thread keeps no more than that after a burst.
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min({threshold_bytes, kArenaTopBytes,
                                                                std::size_t{INT_MAX}})));
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(arenas_for(std::thread::hardware_concurrency())));
  looker_->thread = std::thread([looker = looker_.get()] { looker->run(); });
}

std::size_t FreedMemoryReturn::arenas_for(std::size_t cores) noexcept {
  return std::max(kLeastArenas, cores / kCoresPerArena);
}

FreedMemoryReturn::~FreedMemoryReturn() {
  {
    NativeLock lock(looker_->mutex);
    looker_->stopping = true;
  }
  looker_->wake.notify_all();
  looker_->thread.join();
}

std::size_t FreedMemoryReturn::free_in_arenas() noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = ::mallinfo2();
  return info.fordblks;
#else
  return 0;
#endif
}

std::size_t FreedMemoryReturn::resident_bytes() noexcept {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

bool FreedMemoryReturn::trim_due(const Look& now, const SinceTrim& since, std::size_t threshold_bytes) noexcept {
  if (now.free <= threshold_bytes) return false;
  const std::size_t enough = threshold_bytes / 2;
  const bool looked_before = since.last.resident != 0;
  const auto moved = [](std::size_t a, std::size_t b) { return a > b ? a - b : b - a; };
  if (looked_before && (moved(now.free, since.last.free) >= enough || now.resident >= since.last.resident + enough)) {
    return false;  // still under way
  }
  return now.resident > since.resident_after + enough || now.free > since.least_free + enough;
}

void FreedMemoryReturn::Looker::run() {
  NativeLock lock(mutex);
  while (!wake.wait_for(lock.native(), period, [this]() VESK_REQUIRES(mutex) { return stopping; })) {
    lock.unlock();
    (void)look(since_trim, threshold_bytes);
    lock.lock();
  }
}

bool FreedMemoryReturn::look(SinceTrim& since, std::size_t threshold_bytes) noexcept {
  const Look now{.resident = resident_bytes(), .free = free_in_arenas()};
  if (!trim_due(now, since, threshold_bytes)) {
    since.least_free = std::min(since.least_free, now.free);
    since.last = now;
    return false;
  }
  ::malloc_trim(0);
  // The free count from before the trim: what other threads free while it
  // walks the arenas may keep its pages, and counts as freed since.
  const Look after{.resident = resident_bytes(), .free = free_in_arenas()};
  since = {.resident_after = after.resident, .least_free = std::min(now.free, after.free), .last = after};
  return true;
}

}  // namespace vesk::host::runtime
