// Watches over directory trees a run made, on a plain temporary directory.

#include "code_interpreter/sandbox/beneath.hpp"
#include "code_interpreter/sandbox/inotify_watch.hpp"
#include "host/runtime/executor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::code_interpreter::sandbox {
namespace {

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-watch-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~TemporaryDirectory() {
    // Deep trees: removed without paths as long as the tree is deep.
    try {
      remove_contents_beneath(fd_);
    } catch (const std::exception&) {
    }
    ::close(fd_);
    ::rmdir(path_.c_str());
  }
  [[nodiscard]] int fd() const { return fd_; }

  // `depth` directories "d" each inside the last, below `under`, with a file
  // at the bottom; made through descriptors, so no path grows long. The
  // file's path below `under`.
  std::string make_nested(const std::string& under, int depth) const {
    int current = ::openat(fd_, under.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string path;
    for (int i = 0; i < depth; ++i) {
      ::mkdirat(current, "d", 0755);
      const int next = ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(current);
      current = next;
      path += "d/";
    }
    ::close(::openat(current, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ::close(current);
    return path + "bottom.txt";
  }

  void make_dirs(const std::string& under, int count) const {
    for (int i = 0; i < count; ++i) std::filesystem::create_directory(path_ / under / ("sub" + std::to_string(i)));
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

std::set<std::string> file_names(const std::vector<FileEvent>& events) {
  std::set<std::string> names;
  for (const auto& event : events) {
    if (!event.is_directory) names.insert(event.name);
  }
  return names;
}

// Watches the kernel holds for this process, from the inotify descriptors' fdinfo.
std::size_t inotify_watches_held() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:")) ++count;
    }
  }
  return count;
}

// A tree far deeper than a walk that recursed per level could go on a
// fiber's stack, walked on a fiber of the default size: both when a new
// directory's event is read and when lost events make everything be walked
// again.
TEST(InotifyWatch, DeepTreeIsWalkedOnAFiber) {
  constexpr int kDepth = 1'500;
  for (const bool lose_events : {false, true}) {
    SCOPED_TRACE(lose_events ? "after lost events" : "from the new directory's event");
    TemporaryDirectory root;
    ::mkdirat(root.fd(), "out", 0755);
    auto instance = std::make_shared<InotifyInstance>(kDepth + 10);
    InotifyWatch watch(instance, root.fd(), "out", true);
    const std::string bottom = root.make_nested("out", kDepth);
    if (lose_events) {
      // More events than the kernel queues for one instance.
      std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
      int queued = 0;
      limit >> queued;
      if (queued <= 0 || queued > 100'000) GTEST_SKIP() << "inotify queues " << queued << " events";
      for (int i = 0; i <= queued; ++i) {
        ::close(::openat(root.fd(), ("out/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      }
    }
    host::runtime::Executor executor(1);
    auto events = executor.submit([&watch] { return watch.get_new_events(); }).get();
    const auto names = file_names(events);
    EXPECT_TRUE(names.contains(bottom)) << names.size() << " files reported";
    // Each file once: what was read before the loss is not reported again.
    EXPECT_EQ(events.size(), names.size() + kDepth);
  }
}

// A run may leave any number of files; the watch keeps only as many as are
// reported and counts the rest, whether it reads them as events or, once the
// kernel's queue overflowed, by walking the tree again.
TEST(InotifyWatch, KeepsOnlyTheFilesItReportsAndCountsTheRest) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int queued = 0;
  limit >> queued;
  if (queued <= 0 || queued > 100'000) GTEST_SKIP() << "inotify queues " << queued << " events";
  struct Case {
    const char* name;
    int files;
  };
  for (const Case& c : {Case{"read as events", 500}, Case{"walked after lost events", 2 * queued + 200}}) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory root;
    ::mkdirat(root.fd(), "out", 0755);
    auto instance = std::make_shared<InotifyInstance>(10);
    InotifyWatch watch(instance, root.fd(), "out", true);
    watch.keep_at_most(10);
    // Files in the watched directory raise events; those in a new
    // sub-directory are found by its scan.
    const std::string long_name(240, 'n');
    ::mkdirat(root.fd(), ("out/" + long_name).c_str(), 0755);
    for (int i = 0; i < c.files; ++i) {
      const std::string file = "out/" + (i % 2 == 0 ? long_name + "/" : "") + long_name + std::to_string(i);
      ::close(::openat(root.fd(), file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
    const auto events = watch.get_new_events();
    EXPECT_EQ(file_names(events).size(), 10u);
    EXPECT_LE(events.size(), 11u);  // and perhaps the directory
    EXPECT_EQ(watch.files_not_kept(), static_cast<std::size_t>(c.files) - 10);
  }
}

// Each directory watched holds one of the watches the kernel allows the
// server's user for the whole host: a run may hold only so many.
TEST(InotifyWatch, WatchesPerRunAreCapped) {
  struct Case {
    const char* name;
    int directories;  // made below the watched one, which holds a watch too
    std::size_t cap;
    bool refused;
  };
  const Case cases[] = {
      {"at the cap", 4, 5, false},
      {"one beyond", 5, 5, true},
      {"many beyond", 300, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory root;
    ::mkdirat(root.fd(), "out", 0755);
    const std::size_t held_before = inotify_watches_held();
    auto instance = std::make_shared<InotifyInstance>(c.cap);
    InotifyWatch watch(instance, root.fd(), "out", true);
    root.make_dirs("out", c.directories);
    try {
      (void)watch.get_new_events();
      EXPECT_FALSE(c.refused);
    } catch (const WatchLimitReached& error) {
      EXPECT_TRUE(c.refused);
      EXPECT_STREQ(error.what(),
                   ("a run may have at most " + std::to_string(c.cap) +
                    " directories watched in its output directories, sub-directories included")
                       .c_str());
    }
    EXPECT_LE(inotify_watches_held(), held_before + c.cap);
  }
}

}  // namespace
}  // namespace vesk::code_interpreter::sandbox
