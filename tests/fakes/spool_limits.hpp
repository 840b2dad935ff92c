#pragma once
// The process's spool bounded for one test and unbounded again when it goes,
// with nobody left waiting, so a refusal a test provokes never makes the next
// test's shares bind.

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <limits>

namespace vesk::fakes {

class SpoolLimits {
 public:
  SpoolLimits(std::size_t total, std::size_t per_key, std::size_t per_user,
              std::size_t unverified = host::runtime::MemoryBudget::kWholeBudget) {
    forget_waiters();
    host::runtime::spool().set_limits(total, per_key, per_user, unverified);
  }
  ~SpoolLimits() {
    constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 4;
    host::runtime::spool().set_limits(kUnlimited, kUnlimited, kUnlimited);
    forget_waiters();
  }
  SpoolLimits(const SpoolLimits&) = delete;
  SpoolLimits& operator=(const SpoolLimits&) = delete;

  // `owners` wait for room in the spool for the rest of the test, so the
  // shares of the others bind.
  static void others_wait(std::initializer_list<host::runtime::MemoryOwner> owners) {
    auto& waiters = host::runtime::spool().waiters();
    waiters.set_window(std::chrono::hours(1));
    for (const auto owner : owners) waiters.note(owner.key, owner.user);
  }

 private:
  static void forget_waiters() {
    auto& spool = host::runtime::spool();
    for (auto* waiters : {&spool.waiters(), &spool.pool_waiters()}) {
      waiters->forget();
      waiters->set_window(std::chrono::seconds(1));
    }
  }
};

// The spool's disk full for one test: its files take `free_bytes` more in
// all, then every write fails with ENOSPC, as a file system out of space
// does (a write may be cut short first).
class FullSpoolDisk {
 public:
  explicit FullSpoolDisk(std::size_t free_bytes = 0) {
    free_.store(free_bytes);
    refusals_.store(0);
    host::runtime::spool().set_write_call(&write);
  }
  ~FullSpoolDisk() { host::runtime::spool().set_write_call(nullptr); }
  FullSpoolDisk(const FullSpoolDisk&) = delete;
  FullSpoolDisk& operator=(const FullSpoolDisk&) = delete;

  // Writes refused for want of space so far: a test waits for the first
  // rather than guessing when the server met the full disk.
  [[nodiscard]] std::size_t refusals() const { return refusals_.load(); }

 private:
  static ssize_t write(int fd, const void* bytes, std::size_t count, off_t offset) {
    std::size_t left = free_.load();
    std::size_t taking = 0;
    do {
      taking = left < count ? left : count;
    } while (!free_.compare_exchange_weak(left, left - taking));
    if (taking == 0) {
      ++refusals_;
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, bytes, taking, offset);
  }
  static inline std::atomic<std::size_t> free_{0};
  static inline std::atomic<std::size_t> refusals_{0};
};

}  // namespace vesk::fakes
