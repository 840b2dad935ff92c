#include "code_interpreter/sandbox/inotify_watch.hpp"

#include "code_interpreter/sandbox/beneath.hpp"

#include <algorithm>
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

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Out of watches, memory or descriptors: what is below goes unseen.
bool is_out_of_resources(const std::system_error& error) {
  const int code = error.code().value();
  return code == ENOSPC || code == ENOMEM || code == EMFILE || code == ENFILE;
}

}  // namespace

WatchLimitReached::WatchLimitReached(std::size_t limit)
    : std::runtime_error("a run may have at most " + std::to_string(limit) +
                         " directories watched in its output directories, sub-directories included") {}

InotifyInstance::InotifyInstance(std::size_t max_watches)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), max_watches_(max_watches) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
}

InotifyInstance::~InotifyInstance() {
  if (fd_ >= 0) ::close(fd_);
}

int InotifyInstance::add(InotifyWatch& watch, const std::string& proc_path) {
  int wd = ::inotify_add_watch(fd_, proc_path.c_str(), kMask);
  if (wd < 0) return -1;
  // A directory watched already keeps its descriptor and costs nothing more.
  if (!owners_.contains(wd) && owners_.size() >= max_watches_) {
    ::inotify_rm_watch(fd_, wd);
    throw WatchLimitReached(max_watches_);
  }
  // A directory below two watched ones (nested output directories) has one
  // watch descriptor for both.
  auto& owners = owners_[wd];
  if (std::find(owners.begin(), owners.end(), &watch) == owners.end()) owners.push_back(&watch);
  if (std::find(watches_.begin(), watches_.end(), &watch) == watches_.end()) watches_.push_back(&watch);
  return wd;
}

void InotifyInstance::forget(InotifyWatch& watch) {
  for (auto& [wd, owners] : owners_) std::erase(owners, &watch);
  std::erase(watches_, &watch);
}

void InotifyInstance::read_events() {
  alignas(inotify_event) char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd_, buffer, sizeof buffer);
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
        for (auto* watch : watches_) watch->lost_events_ = true;
        continue;
      }
      auto owners = owners_.find(event->wd);
      if (owners == owners_.end() || event->len == 0) continue;
      // Copied: a new sub-directory adds watch descriptors while we go.
      const std::vector<InotifyWatch*> watches = owners->second;
      const std::string name = event->name;
      for (auto* watch : watches) watch->on_event(event->wd, event->mask, name);
    }
  }
  const std::vector<InotifyWatch*> watches = watches_;
  for (auto* watch : watches) {
    if (watch->lost_events_) watch->rescan();
  }
}

InotifyWatch::InotifyWatch(std::shared_ptr<InotifyInstance> instance, int root_fd, std::string relative,
                           bool recursive)
    : instance_(std::move(instance)), root_fd_(root_fd), relative_(clean_relative_path(relative)),
      recursive_(recursive) {
  try {
    add_directory("", false);
  } catch (...) {
    instance_->forget(*this);
    throw;
  }
}

InotifyWatch::~InotifyWatch() { stop(); }

void InotifyWatch::stop() {
  if (!instance_) return;
  instance_->forget(*this);
  instance_.reset();
  directories_.clear();
}

void InotifyWatch::add_directory(const std::string& sub, bool scan) {
  // Taken from the back, each directory's sub-directories are put in
  // reversed: they are walked in the order a depth-first walk meets them.
  std::vector<std::string> to_watch;
  watch_one(sub, scan, to_watch);
  std::reverse(to_watch.begin(), to_watch.end());
  while (!to_watch.empty()) {
    const std::string next = std::move(to_watch.back());
    to_watch.pop_back();
    const std::size_t before = to_watch.size();
    try {
      watch_one(next, true, to_watch);
    } catch (const std::system_error& error) {
      // Gone again, or replaced by a link: nothing below it to report. Out
      // of watches or descriptors, files would go unseen: that is a failure.
      if (is_out_of_resources(error)) throw;
      continue;
    }
    std::reverse(to_watch.begin() + static_cast<std::ptrdiff_t>(before), to_watch.end());
  }
}

void InotifyWatch::watch_one(const std::string& sub, bool scan, std::vector<std::string>& found) {
  int dir_fd = open_beneath(root_fd_, join(relative_, sub), O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) throw std::system_error(errno, std::generic_category(), "open watched directory");
  FdCloser closer{dir_fd};
  // The descriptor was opened without following links; watching it through
  // its /proc name keeps the watch on exactly that directory.
  int wd = instance_->add(*this, "/proc/self/fd/" + std::to_string(dir_fd));
  if (wd < 0) throw std::system_error(errno, std::generic_category(), "inotify_add_watch");
  directories_[wd] = sub;
  if (!scan) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) return;
  closer.fd = -1;  // the stream owns it now
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info{};
    bool is_dir = ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    report({join(sub, name), FileEventType::kCreate, is_dir});
    if (is_dir && recursive_) found.push_back(join(sub, name));
  }
  ::closedir(dir);
}

void InotifyWatch::on_event(int wd, std::uint32_t mask, const std::string& name) {
  auto dir = directories_.find(wd);
  if (dir == directories_.end()) return;
  std::string path = join(dir->second, name);
  bool is_dir = (mask & IN_ISDIR) != 0;
  report({path, FileEventType::kCreate, is_dir});
  if (is_dir && recursive_) {
    try {
      add_directory(path, true);
    } catch (const std::system_error& error) {
      if (is_out_of_resources(error)) throw;
    }
  }
}

void InotifyWatch::rescan() {
  lost_events_ = false;
  int dir_fd = open_beneath(root_fd_, relative_, O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0) return;
  ::close(dir_fd);
  // The walk meets every file again, those only counted so far included.
  pending_.clear();
  kept_files_ = 0;
  not_kept_ = 0;
  add_directory("", true);
}

void InotifyWatch::leave_out(std::vector<std::string> directories) {
  left_out_.clear();
  for (const auto& directory : directories) {
    std::string cleaned = clean_relative_path(directory);
    if (!cleaned.empty()) left_out_.push_back(std::move(cleaned));
  }
}

void InotifyWatch::report(FileEvent event) {
  for (const auto& other : left_out_) {
    if (event.name == other || (event.name.starts_with(other) && event.name[other.size()] == '/')) return;
  }
  if (kept_files_ >= keep_) {
    if (!event.is_directory) ++not_kept_;
    return;
  }
  if (!event.is_directory) ++kept_files_;
  pending_.push_back(std::move(event));
}

std::vector<FileEvent> InotifyWatch::get_new_events() {
  if (!instance_) return {};
  instance_->read_events();
  kept_files_ = 0;
  return std::exchange(pending_, {});
}

}  // namespace vesk::code_interpreter::sandbox
