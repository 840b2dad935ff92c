#include "host/runtime/page_cache.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace vesk::host::runtime {
namespace {

// The C library has no wrapper for it yet. New system calls share one number
// on every architecture.
#ifdef SYS_cachestat
constexpr long kCachestat = SYS_cachestat;
#else
constexpr long kCachestat = 451;
#endif

// The kernel's struct cachestat_range and struct cachestat.
struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};
struct CachestatCounts {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recently_evicted;
};

// Set once cachestat proved missing, so the mapping's way is taken at once.
std::atomic<bool> cachestat_missing{false};

std::size_t page_size() noexcept {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

std::optional<bool> pages_resident_by_cachestat(int fd, off_t offset, std::size_t length) noexcept {
  if (length == 0) return true;
  const std::size_t page = page_size();
  const auto first = static_cast<std::uint64_t>(offset) / page;
  const auto last = (static_cast<std::uint64_t>(offset) + length - 1) / page;
  CachestatRange range{static_cast<std::uint64_t>(offset), length};
  CachestatCounts counts{};
  if (::syscall(kCachestat, fd, &range, &counts, 0U) != 0) {
    // A seccomp filter that does not know the call refuses it as EPERM.
    if (errno == ENOSYS || errno == EPERM) return std::nullopt;
    return false;
  }
  return counts.cached >= last - first + 1;
}

std::optional<bool> pages_resident_by_mapping(int fd, off_t offset, std::size_t length) noexcept {
  if (length == 0) return true;
  const std::size_t page = page_size();
  const off_t start = offset - static_cast<off_t>(static_cast<std::size_t>(offset) % page);
  const std::size_t span = length + static_cast<std::size_t>(offset - start);
  // A mapping no one touches reads nothing: it only lets mincore look.
  void* const mapped = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, start);
  if (mapped == MAP_FAILED) return std::nullopt;
  bool resident = true;
  std::array<unsigned char, 512> pages{};
  const std::size_t piece = pages.size() * page;
  for (std::size_t at = 0; resident && at < span; at += piece) {
    const std::size_t this_piece = span - at < piece ? span - at : piece;
    if (::mincore(static_cast<char*>(mapped) + at, this_piece, pages.data()) != 0) {
      resident = false;
      break;
    }
    for (std::size_t i = 0; i < (this_piece + page - 1) / page; ++i) {
      if ((pages[i] & 1U) == 0) {
        resident = false;
        break;
      }
    }
  }
  ::munmap(mapped, span);
  return resident;
}

bool pages_resident(int fd, off_t offset, std::size_t length) noexcept {
  if (!cachestat_missing.load(std::memory_order_relaxed)) {
    if (const auto answer = pages_resident_by_cachestat(fd, offset, length)) return *answer;
    cachestat_missing.store(true, std::memory_order_relaxed);
  }
  return pages_resident_by_mapping(fd, offset, length).value_or(false);
}

}  // namespace vesk::host::runtime
