#pragma once
// Recursive watches for entries created below directories of the host,
// through inotify. Sub-directories are followed as they appear; links are not.
// All watches of one run share one inotify instance: the kernel allows only a
// few per user, and the server's runs all belong to it.

#include "code_interpreter/sandbox/sandbox.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesk::code_interpreter::sandbox {

class InotifyWatch;

// One run's inotify instance; what it reads is handed to the watch of each
// event's directory.
class InotifyInstance {
 public:
  // Throws std::system_error when the kernel gives no instance.
  InotifyInstance();
  ~InotifyInstance();
  InotifyInstance(const InotifyInstance&) = delete;
  InotifyInstance& operator=(const InotifyInstance&) = delete;

 private:
  friend class InotifyWatch;
  int add(InotifyWatch& watch, const std::string& proc_path);  // the watch descriptor, or -1 with errno
  void forget(InotifyWatch& watch);
  void read_events();

  int fd_ = -1;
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

 private:
  friend class InotifyInstance;
  // Adds a watch on `sub` (relative to the watched directory); when `scan`,
  // reports what it already holds, since entries made before the watch
  // existed raise no event.
  void add_directory(const std::string& sub, bool scan);
  void on_event(int wd, std::uint32_t mask, const std::string& name);
  // Events were lost: everything below the watched directory is reported.
  void rescan();

  std::shared_ptr<InotifyInstance> instance_;
  int root_fd_;
  std::string relative_;
  bool recursive_;
  std::map<int, std::string> directories_;  // watch descriptor → path below the watched directory
  std::vector<FileEvent> pending_;
  bool lost_events_ = false;
};

}  // namespace vesk::code_interpreter::sandbox
