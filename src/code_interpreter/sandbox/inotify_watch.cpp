#include "code_interpreter/sandbox/inotify_watch.hpp"

#include "code_interpreter/sandbox/beneath.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace vesk::code_interpreter::sandbox {
namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_EXCL_UNLINK;

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

}  // namespace

InotifyWatch::InotifyWatch(int root_fd, std::string relative, bool recursive)
    : root_fd_(root_fd), relative_(clean_relative_path(relative)), recursive_(recursive) {
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  std::vector<FileEvent> ignored;
  try {
    add_directory("", false, ignored);
  } catch (...) {
    ::close(inotify_fd_);
    throw;
  }
}

InotifyWatch::~InotifyWatch() { stop(); }

void InotifyWatch::stop() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  inotify_fd_ = -1;
}

void InotifyWatch::add_directory(const std::string& sub, bool scan, std::vector<FileEvent>& events) {
  int dir_fd = open_beneath(root_fd_, join(relative_, sub), O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) throw std::system_error(errno, std::generic_category(), "open watched directory");
  // The descriptor was opened without following links; watching it through
  // its /proc name keeps the watch on exactly that directory.
  std::string proc_path = "/proc/self/fd/" + std::to_string(dir_fd);
  int wd = ::inotify_add_watch(inotify_fd_, proc_path.c_str(), kMask);
  if (wd < 0) {
    int error = errno;
    ::close(dir_fd);
    throw std::system_error(error, std::generic_category(), "inotify_add_watch");
  }
  directories_[wd] = sub;
  if (!scan) {
    ::close(dir_fd);
    return;
  }
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  std::vector<std::string> subdirs;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info{};
    bool is_dir = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    events.push_back({join(sub, name), FileEventType::kCreate, is_dir});
    if (is_dir) subdirs.push_back(join(sub, name));
  }
  ::closedir(dir);
  if (recursive_) {
    for (const auto& subdir : subdirs) add_directory(subdir, true, events);
  }
}

std::vector<FileEvent> InotifyWatch::get_new_events() {
  std::vector<FileEvent> events;
  if (inotify_fd_ < 0) return events;
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      throw std::system_error(errno, std::generic_category(), "read inotify");
    }
    if (got == 0) break;
    for (char* at = buffer; at < buffer + got;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      at += sizeof(inotify_event) + event->len;
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        // Events were lost: report everything below the watched directory.
        std::vector<FileEvent> all;
        int dir_fd = open_beneath(root_fd_, relative_, O_RDONLY | O_DIRECTORY);
        if (dir_fd >= 0) {
          ::close(dir_fd);
          ::close(inotify_fd_);
          inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
          directories_.clear();
          add_directory("", true, all);
        }
        events.insert(events.end(), all.begin(), all.end());
        continue;
      }
      auto dir = directories_.find(event->wd);
      if (dir == directories_.end() || event->len == 0) continue;
      std::string name = join(dir->second, event->name);
      bool is_dir = (event->mask & IN_ISDIR) != 0;
      events.push_back({name, FileEventType::kCreate, is_dir});
      if (is_dir && recursive_) {
        try {
          add_directory(name, true, events);
        } catch (const std::system_error&) {
          // Gone again, or replaced by a link: nothing below it to report.
        }
      }
    }
  }
  return events;
}

}  // namespace vesk::code_interpreter::sandbox
