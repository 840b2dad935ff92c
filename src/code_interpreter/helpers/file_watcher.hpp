#pragma once
// Watches the caller's output directories in one sandbox while the code runs,
// and lists afterwards which files were created in them.

#include "code_interpreter/sandbox/sandbox.hpp"

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vesk::code_interpreter::helpers {

class FileWatcher {
 public:
  // `settle_time`: how long events may take to arrive after the run ended
  // (the E2B daemon delivers them late; inotify has them at once).
  FileWatcher(sandbox::Sandbox& sandbox, std::chrono::milliseconds settle_time);

  // Creates and watches every usable directory ("" and "/" are dropped).
  // Throws std::runtime_error naming the directory that cannot be watched:
  // a run whose files would go unseen must not pass for a good one.
  void setup_monitoring(const std::optional<std::vector<std::string>>& output_dirs);
  // Collects the created files of every watch, then stops it; at most
  // `max_files` are kept, the rest only counted. Throws std::runtime_error
  // when a watch fails.
  void process_events();
  void reset_created_files();
  // Full sandbox paths, in the order first seen, each once (a copy).
  [[nodiscard]] std::vector<std::string> get_created_files() const;
  // Files created beyond the cap on files kept.
  [[nodiscard]] std::size_t uncollected_files() const noexcept { return uncollected_; }
  // Each watch keeps no more than this either.
  void set_max_files(std::size_t max_files) noexcept;

 private:
  void process_watcher_events(sandbox::WatchHandle& watch, const std::string& output_dir);
  void leave_nested_to_their_watches();

  sandbox::Sandbox& sandbox_;
  std::chrono::milliseconds settle_time_;
  std::vector<std::string> created_files_;
  std::unordered_set<std::string> seen_;  // the files kept, for the duplicate check
  std::size_t max_files_ = std::numeric_limits<std::size_t>::max();
  std::size_t uncollected_ = 0;
  std::vector<std::pair<std::unique_ptr<sandbox::WatchHandle>, std::string>> watchers_with_dirs_;
};

// The path of an entry `name` reported by the watch of `directory`: joined
// with "/", then each "//" made "/" in one left-to-right pass.
[[nodiscard]] std::string join_event_path(const std::string& directory, const std::string& name);

}  // namespace vesk::code_interpreter::helpers
