#include "host/runtime/page_cache.hpp"

#include "host/runtime/spool.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kKiB = 1024;

// A file of `size` bytes in the temporary directory, unlinked at once.
class ScratchFile {
 public:
  explicit ScratchFile(std::size_t size) {
    std::string name = (std::filesystem::temp_directory_path() / "vesk-page-cache-XXXXXX").string();
    fd_ = ::mkstemp(name.data());
    ::unlink(name.c_str());
    const std::string bytes(size, 'p');
    EXPECT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  ~ScratchFile() { ::close(fd_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Written back and dropped from the page cache; false where the file system
// keeps its pages in memory whatever is asked (tmpfs).
bool drop_pages(int fd) {
  if (::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) return false;
  return !pages_resident_by_mapping(fd, 0, 4 * kKiB).value_or(true);
}

using Way = std::optional<bool> (*)(int, off_t, std::size_t) noexcept;

// Each way of asking says in memory for a file just written, in any part of
// it (a part cut off a page's edges included), and not once the kernel has
// dropped its pages; and again in memory once read.
TEST(PageCacheTest, EachWayTellsPagesInMemoryFromPagesOnDiskOnly) {
  struct Case {
    const char* name;
    Way way;
  };
  constexpr Case kCases[] = {
      {"cachestat", &pages_resident_by_cachestat},
      {"a mapping's mincore", &pages_resident_by_mapping},
  };
  struct Range {
    off_t offset;
    std::size_t length;
  };
  constexpr Range kRanges[] = {{0, 256 * kKiB}, {4 * kKiB + 17, 100 * kKiB + 3}, {255 * kKiB, kKiB}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchFile file(256 * kKiB);
    if (!c.way(file.fd(), 0, kKiB).has_value()) {
      // The kernel lacks the call: the other way stands in, tested beside it.
      continue;
    }
    for (const Range& range : kRanges) {
      EXPECT_EQ(c.way(file.fd(), range.offset, range.length), std::optional<bool>(true)) << range.offset;
    }
    EXPECT_EQ(c.way(file.fd(), 3, 0), std::optional<bool>(true)) << "an empty range is in memory";
    if (!drop_pages(file.fd())) GTEST_SKIP() << "this file system keeps its pages in memory";
    for (const Range& range : kRanges) {
      EXPECT_EQ(c.way(file.fd(), range.offset, range.length), std::optional<bool>(false)) << range.offset;
    }
    EXPECT_FALSE(pages_resident(file.fd(), 0, 256 * kKiB));
    // Read one part back: it alone is in memory again.
    std::vector<char> buffer(8 * kKiB);
    ASSERT_EQ(::pread(file.fd(), buffer.data(), buffer.size(), 64 * kKiB), static_cast<ssize_t>(buffer.size()));
    EXPECT_EQ(c.way(file.fd(), 64 * kKiB, buffer.size()), std::optional<bool>(true));
    EXPECT_EQ(c.way(file.fd(), 0, 256 * kKiB), std::optional<bool>(false)) << "the part read is not the whole";
  }
}

// A spool file's range the kernel dropped is in memory again once load()ed,
// and what it then sends is what was written.
TEST(PageCacheTest, ASpoolFileLoadsADroppedRangeBackIntoMemory) {
  Spool spool;
  SpoolFile file = spool.create(MemoryBudget::owner_of("key-a", ""), HeldFor::answer);
  std::string written(512 * kKiB, 'a');
  for (std::size_t i = 0; i < written.size(); i += 4 * kKiB) written[i] = static_cast<char>('a' + i / (4 * kKiB) % 26);
  file.append(written);
  EXPECT_TRUE(file.resident(0, written.size())) << "a file just written";
  if (!drop_pages(file.fd())) GTEST_SKIP() << "this file system keeps its pages in memory";
  EXPECT_FALSE(file.resident(100 * kKiB, 200 * kKiB));
  file.load(100 * kKiB, 200 * kKiB);
  EXPECT_TRUE(file.resident(100 * kKiB, 200 * kKiB));
  EXPECT_FALSE(file.resident(0, written.size())) << "only the range asked for was read";
  EXPECT_EQ(file.read(100 * kKiB, 200 * kKiB), written.substr(100 * kKiB, 200 * kKiB));
}

}  // namespace
}  // namespace vesk::host::runtime
