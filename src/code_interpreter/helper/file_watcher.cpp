#include "code_interpreter/helper/file_watcher.hpp"

#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"

#include <stdexcept>
#include <thread>

namespace vesk::code_interpreter::helper {

std::string join_event_path(const std::string& directory, const std::string& name) {
  std::string joined = directory + "/" + name;
  std::string out;
  out.reserve(joined.size());
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '/' && i + 1 < joined.size() && joined[i + 1] == '/') {
      out += '/';
      ++i;
    } else {
      out += joined[i];
    }
  }
  return out;
}

FileWatcher::FileWatcher(sandbox::Sandbox& sandbox, std::chrono::milliseconds settle_time)
    : sandbox_(sandbox), settle_time_(settle_time) {}

void FileWatcher::setup_monitoring(const std::optional<std::vector<std::string>>& output_dirs) {
  auto log = host::logger("code_interpreter");
  std::vector<std::string> retained;
  if (output_dirs) {
    for (const auto& dir : *output_dirs) {
      if (!dir.empty() && dir != "/") retained.push_back(dir);
    }
    if (retained.size() < output_dirs->size()) {
      log->debug("Filtered out {} invalid directory path(s) (root or empty)", output_dirs->size() - retained.size());
    }
  }
  for (const auto& dir : retained) {
    try {
      sandbox_.make_dir(dir);
      auto watch = sandbox_.watch_dir(dir, true);
      watchers_with_dirs_.emplace_back(std::move(watch), dir);
      log->info("Set up file watcher for directory: {}", dir);
    } catch (const std::exception& error) {
      log->warn("Could not set up watcher for {}: {}", dir, error.what());
      throw std::runtime_error("Could not watch the output directory " + dir + ": " + error.what());
    }
  }
}

void FileWatcher::process_events() {
  if (settle_time_.count() > 0) host::runtime::sleep_for(settle_time_);
  for (auto& [watch, dir] : watchers_with_dirs_) {
    try {
      process_watcher_events(*watch, dir);
      watch->stop();
    } catch (const std::exception& error) {
      host::logger("code_interpreter")->warn("Error processing watcher events: {}", error.what());
      throw std::runtime_error("Watching the output directory " + dir + " failed: " + error.what());
    }
  }
}

void FileWatcher::process_watcher_events(sandbox::WatchHandle& watch, const std::string& output_dir) {
  auto log = host::logger("code_interpreter");
  for (const auto& event : watch.get_new_events()) {
    log->debug("Event: {} ({})", event.name, event.type == sandbox::FileEventType::kCreate ? "create" : "other");
    if (event.name.empty() || event.type != sandbox::FileEventType::kCreate) continue;
    // A new sub-directory is where files go, not a file to hand back.
    if (event.is_directory) continue;
    std::string path = join_event_path(output_dir, event.name);
    // A file is reported again after lost events are made up by a new scan,
    // and once per watch when output directories nest: it counts once.
    if (!seen_.insert(path).second) continue;
    if (created_files_.size() >= max_files_) {
      ++uncollected_;
      continue;
    }
    log->debug("New file created: {}", path);
    created_files_.push_back(std::move(path));
  }
}

void FileWatcher::reset_created_files() {
  created_files_.clear();
  seen_.clear();
  uncollected_ = 0;
}

std::vector<std::string> FileWatcher::get_created_files() const { return created_files_; }

}  // namespace vesk::code_interpreter::helper
