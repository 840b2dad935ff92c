#pragma once
// The process's spool bounded for one test and unbounded again when it goes,
// with nobody the test had wait left waiting, so the next test's shares do
// not bind.

#include "fakes/memory_budget_limits.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <mutex>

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

  // `owners` wait for room in the spool until the limits go, so the shares
  // of the others bind.
  static void others_wait(std::initializer_list<host::runtime::MemoryOwner> owners) {
    for (const auto owner : owners) held_spool_waiters().push_back(host::runtime::spool().wait_for_room(owner));
  }

 private:
  static void forget_waiters() { held_spool_waiters().clear(); }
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

// The spool's disk read-only for one test: every write fails with EROFS, as
// on a file system remounted read-only under the spool (which no
// permission bit can show a test run as root).
class ReadOnlySpoolDisk {
 public:
  ReadOnlySpoolDisk() { host::runtime::spool().set_write_call(&write); }
  ~ReadOnlySpoolDisk() { host::runtime::spool().set_write_call(nullptr); }
  ReadOnlySpoolDisk(const ReadOnlySpoolDisk&) = delete;
  ReadOnlySpoolDisk& operator=(const ReadOnlySpoolDisk&) = delete;

 private:
  static ssize_t write(int /*fd*/, const void* /*bytes*/, std::size_t /*count*/, off_t /*offset*/) {
    errno = EROFS;
    return -1;
  }
};

// The spool's files made in `directory` for one test, then in the temporary
// directory again, with no bound but the disk's.
class SpoolDirectory {
 public:
  explicit SpoolDirectory(const std::filesystem::path& directory) { use(directory); }
  ~SpoolDirectory() { use(std::filesystem::temp_directory_path()); }
  SpoolDirectory(const SpoolDirectory&) = delete;
  SpoolDirectory& operator=(const SpoolDirectory&) = delete;

 private:
  static void use(const std::filesystem::path& directory) {
    host::runtime::SpoolSettings settings;
    settings.directory = directory;
    settings.total_bytes = std::size_t{1} << 50U;
    host::runtime::spool().configure(settings, false);
  }
};

// The page cache of the spool's disk for one test: cold, no range of a
// spool file is ever in memory, so each must be read from the disk before
// it is sent; warm, every range is. Counts where files are read from: a
// disk read on a socket share's thread would stall every connection there.
class SpoolPageCache {
 public:
  enum class Pages { cold, warm };
  explicit SpoolPageCache(Pages pages) {
    asked_.store(0);
    read_on_lane_.store(0);
    read_elsewhere_.store(0);
    host::runtime::spool().set_resident_call(pages == Pages::cold ? &never : &always);
    host::runtime::spool().set_read_call(&read);
  }
  ~SpoolPageCache() {
    let_reads_go();
    host::runtime::spool().set_resident_call(nullptr);
    host::runtime::spool().set_read_call(nullptr);
  }
  SpoolPageCache(const SpoolPageCache&) = delete;
  SpoolPageCache& operator=(const SpoolPageCache&) = delete;

  // Times a range was asked after; bytes read on the spool's lane, and
  // anywhere else.
  [[nodiscard]] std::size_t asked() const { return asked_.load(); }
  [[nodiscard]] std::size_t read_on_lane() const { return read_on_lane_.load(); }
  [[nodiscard]] std::size_t read_elsewhere() const { return read_elsewhere_.load(); }

  // A disk that gives nothing until let go: reads wait (on whatever thread
  // makes them) from hold_reads() to let_reads_go(), so a test can act while
  // a read is under way. The cache lets them go when it goes.
  void hold_reads() {
    const std::lock_guard lock(gate_mutex_);
    held_ = true;
  }
  void let_reads_go() {
    {
      const std::lock_guard lock(gate_mutex_);
      held_ = false;
    }
    gate_.notify_all();
  }
  [[nodiscard]] std::size_t reads_held() const {
    const std::lock_guard lock(gate_mutex_);
    return waiting_;
  }

 private:
  static bool never(int /*fd*/, off_t /*offset*/, std::size_t /*length*/) {
    ++asked_;
    return false;
  }
  static bool always(int /*fd*/, off_t /*offset*/, std::size_t /*length*/) {
    ++asked_;
    return true;
  }
  static ssize_t read(int fd, void* bytes, std::size_t count, off_t offset) {
    {
      std::unique_lock lock(gate_mutex_);
      ++waiting_;
      gate_.wait(lock, [] { return !held_; });
      --waiting_;
    }
    const ssize_t n = ::pread(fd, bytes, count, offset);
    if (n > 0) (host::runtime::on_blocking_pool() ? read_on_lane_ : read_elsewhere_) += static_cast<std::size_t>(n);
    return n;
  }
  static inline std::atomic<std::size_t> asked_{0};
  static inline std::atomic<std::size_t> read_on_lane_{0};
  static inline std::atomic<std::size_t> read_elsewhere_{0};
  static inline std::mutex gate_mutex_;
  static inline std::condition_variable gate_;
  static inline bool held_ = false;
  static inline std::size_t waiting_ = 0;
};

}  // namespace vesk::fakes
