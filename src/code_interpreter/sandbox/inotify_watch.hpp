#pragma once
// Recursive watches for entries created below directories of the host,
// through inotify. Sub-directories are followed as they appear; links are not.
// All watches of one run share one inotify instance: the kernel allows only a
// few per user, and the server's runs all belong to it. Watches are counted
// against the server's user too, for the whole host, so each run may hold
// only a bounded number of them.

#include "code_interpreter/sandbox/sandbox.hpp"

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::code_interpreter::sandbox {

class InotifyWatch;

// The run's directories to watch went beyond the watches a run may hold.
class WatchLimitReached : public std::runtime_error {
 public:
  explicit WatchLimitReached(std::size_t limit);
};

// One run's inotify instance; what it reads is handed to the watch of each
// event's directory.
class InotifyInstance {
 public:
  // At most `max_watches` directories are watched through it; one more
  // throws WatchLimitReached. Throws std::system_error when the kernel gives
  // no instance.
  explicit InotifyInstance(std::size_t max_watches);
  ~InotifyInstance();
  InotifyInstance(const InotifyInstance&) = delete;
  InotifyInstance& operator=(const InotifyInstance&) = delete;

 private:
  friend class InotifyWatch;
  // The watch descriptor, or -1 with errno. Throws WatchLimitReached.
  int add(InotifyWatch& watch, const std::string& proc_path);
  void forget(InotifyWatch& watch);
  void read_events();

  int fd_ = -1;
  std::size_t max_watches_;
  std::map<int, std::vector<InotifyWatch*>> owners_;  // watch descriptor → watches of that directory
  std::vector<InotifyWatch*> watches_;
};

class InotifyWatch final : public WatchHandle {
 public:
  // Watches `relative` below the directory `root_fd` (which must outlive the
  // watch) on `instance`. Throws std::system_error when the directory cannot
  // be watched.
  InotifyWatch(std::shared_ptr<InotifyInstance> instance, int root_fd, std::string relative, bool recursive);
  ~InotifyWatch() override;
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  [[nodiscard]] std::vector<FileEvent> get_new_events() override;
  void stop() override;
  void keep_at_most(std::size_t files) override { keep_ = files; }
  void leave_out(std::vector<std::string> directories) override;
  [[nodiscard]] std::size_t files_not_kept() const override { return not_kept_; }

 private:
  friend class InotifyInstance;
  // Adds a watch on `sub` (relative to the watched directory); when `scan`,
  // reports what it already holds, since entries made before the watch
  // existed raise no event, and (recursive) does the same for every
  // directory below it. The walk keeps its work list on the heap: the tree is
  // the run's, as deep as it likes, and this may run on a fiber's small stack.
  void add_directory(const std::string& sub, bool scan);
  // Adds the watch on `sub`; when `scan`, reports its entries and appends its
  // sub-directories to `found`.
  void watch_one(const std::string& sub, bool scan, std::vector<std::string>& found);
  void on_event(int wd, std::uint32_t mask, const std::string& name);
  // Events were lost: everything below the watched directory is reported,
  // in place of what was read but not yet handed out, which it repeats.
  void rescan();

  std::shared_ptr<InotifyInstance> instance_;
  int root_fd_;
  std::string relative_;
  bool recursive_;
  std::map<int, std::string> directories_;  // watch descriptor → path below the watched directory
  // Adds the event to pending_ unless the files kept are at keep_: a file is
  // then only counted, and a directory (never reported as a file) dropped.
  void report(FileEvent event);

  std::vector<FileEvent> pending_;
  std::vector<std::string> left_out_;  // below the watched directory, cleaned
  std::size_t keep_ = std::numeric_limits<std::size_t>::max();
  std::size_t kept_files_ = 0;  // in pending_
  std::size_t not_kept_ = 0;
  bool lost_events_ = false;
};

}  // namespace vesk::code_interpreter::sandbox
