#pragma once
// A recursive watch for entries created below one directory of the host,
// through inotify. Sub-directories are followed as they appear; links are not.

#include "code_interpreter/sandbox/sandbox.hpp"

#include <map>
#include <string>
#include <vector>

namespace vesk::code_interpreter::sandbox {

class InotifyWatch final : public WatchHandle {
 public:
  // Watches `relative` below the directory `root_fd` (which must outlive the
  // watch). Throws std::system_error when the directory cannot be watched.
  InotifyWatch(int root_fd, std::string relative, bool recursive);
  ~InotifyWatch() override;
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  [[nodiscard]] std::vector<FileEvent> get_new_events() override;
  void stop() override;

 private:
  // Adds a watch on `sub` (relative to the watched directory); when `scan`,
  // reports what it already holds, since entries made before the watch
  // existed raise no event.
  void add_directory(const std::string& sub, bool scan, std::vector<FileEvent>& events);

  int root_fd_;
  std::string relative_;
  bool recursive_;
  int inotify_fd_ = -1;
  std::map<int, std::string> directories_;  // watch descriptor → path below the watched directory
};

}  // namespace vesk::code_interpreter::sandbox
