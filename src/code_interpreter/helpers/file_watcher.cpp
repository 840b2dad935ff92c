#include "code_interpreter/helpers/file_watcher.hpp"

#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"

#include <stdexcept>
#include <thread>

namespace vesk::code_interpreter::helpers {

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
      watch->keep_at_most(max_files_);
      watchers_with_dirs_.emplace_back(std::move(watch), dir);
      log->info("Set up file watcher for directory: {}", dir);
    } catch (const sandbox::SandboxRefusal&) {
      throw;  // the caller's ask, answered as such
    } catch (const std::exception& error) {
      log->warn("Could not set up watcher for {}: {}", dir, error.what());
      throw std::runtime_error("Could not watch the output directory " + dir + ": " + error.what());
    }
  }
  leave_nested_to_their_watches();
}

namespace {

// `path` without a trailing "/" and with each "//" made "/".
std::string tidy(std::string path) {
  std::string out;
  for (const char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

void FileWatcher::leave_nested_to_their_watches() {
  // Nested output directories: what lies in the inner one is its own
  // watch's to report or count, so that beyond the cap, where files are
  // only counted, none is counted twice.
  for (auto& [watch, dir] : watchers_with_dirs_) {
    const std::string outer = tidy(dir);
    std::vector<std::string> inner;
    for (const auto& [other_watch, other] : watchers_with_dirs_) {
      const std::string candidate = tidy(other);
      const std::string prefix = outer == "/" ? outer : outer + "/";
      if (candidate.size() > prefix.size() && candidate.starts_with(prefix)) {
        inner.push_back(candidate.substr(prefix.size()));
      }
    }
    if (!inner.empty()) watch->leave_out(std::move(inner));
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
    // A file may be reported twice (once per watch when output directories
    // nest, or met by a new directory's scan and its own event): a kept one
    // counts once. Beyond the cap files are only counted, never remembered,
    // so one reported twice there counts twice.
    if (created_files_.size() >= max_files_) {
      if (!seen_.contains(path)) ++uncollected_;
      continue;
    }
    if (!seen_.insert(path).second) continue;
    log->debug("New file created: {}", path);
    created_files_.push_back(std::move(path));
  }
  uncollected_ += watch.files_not_kept();
}

void FileWatcher::set_max_files(std::size_t max_files) noexcept {
  max_files_ = max_files;
  for (auto& [watch, dir] : watchers_with_dirs_) watch->keep_at_most(max_files);
}

void FileWatcher::reset_created_files() {
  created_files_.clear();
  seen_.clear();
  uncollected_ = 0;
}

std::vector<std::string> FileWatcher::get_created_files() const { return created_files_; }

}  // namespace vesk::code_interpreter::helpers
