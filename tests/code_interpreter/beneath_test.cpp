// Emptying a run's directory, whatever tree the run left in it.

#include "code_interpreter/sandbox/beneath.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace vesk::code_interpreter::sandbox {
namespace {

// `depth` directories "d" each inside the last, made through descriptors: the
// whole path may be longer than any path the kernel takes.
void make_chain(int dir_fd, int depth) {
  int current = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  for (int i = 0; i < depth; ++i) {
    ::mkdirat(current, "d", 0755);
    const int next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(current);
    current = next;
  }
  ::close(::openat(current, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ::close(current);
}

TEST(RemoveContentsBeneath, EmptiesAnyTreeAndFollowsNoLink) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-remove-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path base = pattern;
  // Outside the emptied directory: links to it must leave it alone.
  std::filesystem::create_directory(base / "outside");
  std::ofstream(base / "outside" / "keep.txt") << "kept";

  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, int)> make;
  };
  const Case cases[] = {
      {"deeper than a path may be long", [](const std::filesystem::path&, int fd) { make_chain(fd, 2'200); }},
      {"wide",
       [](const std::filesystem::path& dir, int) {
         for (int i = 0; i < 2'000; ++i) std::ofstream(dir / ("f" + std::to_string(i))) << i;
         std::filesystem::create_directories(dir / "a" / "b");
         for (int i = 0; i < 500; ++i) std::filesystem::create_directory(dir / "a" / ("s" + std::to_string(i)));
       }},
      {"links out",
       [&base](const std::filesystem::path& dir, int) {
         std::filesystem::create_directory_symlink(base / "outside", dir / "to-dir");
         std::filesystem::create_symlink(base / "outside" / "keep.txt", dir / "to-file");
         std::filesystem::create_directory(dir / "sub");
         std::filesystem::create_directory_symlink(base / "outside", dir / "sub" / "deeper");
       }},
      {"closed directories",
       [](const std::filesystem::path& dir, int) {
         std::filesystem::create_directories(dir / "closed" / "inner");
         std::ofstream(dir / "closed" / "inner" / "x") << "x";
         std::filesystem::permissions(dir / "closed" / "inner", std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::owner_exec);
         std::filesystem::permissions(dir / "closed", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_exec);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = base / "run";
    std::filesystem::create_directory(dir);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    c.make(dir, fd);
    EXPECT_NO_THROW(remove_contents_beneath(fd));
    ::close(fd);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_EQ(::rmdir(dir.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(base / "outside" / "keep.txt"));
  }
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}

}  // namespace
}  // namespace vesk::code_interpreter::sandbox
