#include "host/runtime/freed_memory_return.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace vesk::host::runtime {

FreedMemoryReturn::FreedMemoryReturn(std::size_t threshold_bytes, std::chrono::milliseconds period)
    : threshold_bytes_(threshold_bytes), period_(period) {
  // Setting the threshold also stops glibc from raising it after each large
  // free, which is what moves later large bodies into the arenas.
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedApartBytes));
  thread_ = std::thread([this] { run(); });
}

FreedMemoryReturn::~FreedMemoryReturn() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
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

bool FreedMemoryReturn::return_if_above(std::size_t threshold_bytes) noexcept {
  if (free_in_arenas() <= threshold_bytes) return false;
  ::malloc_trim(0);
  return true;
}

void FreedMemoryReturn::run() {
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    if (resident_bytes() > resident_after_trim_ + threshold_bytes_ / 2 && return_if_above(threshold_bytes_)) {
      resident_after_trim_ = resident_bytes();
    }
    lock.lock();
  }
}

}  // namespace vesk::host::runtime
