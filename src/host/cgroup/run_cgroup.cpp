#include "host/cgroup/run_cgroup.hpp"

#include "host/left_over.hpp"
#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vesk::host::cgroup {
namespace {

namespace fs = std::filesystem;

constexpr const char* kControllers[] = {"memory", "pids", "cpu"};
constexpr const char* kServerLeaf = "vesk-server";
constexpr unsigned long kCpuPeriodMicros = 100'000;
// Killed processes leave their group a moment after the signal.
constexpr auto kRemoveWait = std::chrono::seconds(2);

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// false with errno set when the kernel refuses the value.
bool write_file(const fs::path& path, const std::string& value) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  int error = errno;
  ::close(fd);
  errno = error;
  return written;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

bool listed(const std::string& list, const std::string& name) {
  std::istringstream words(list);
  std::string word;
  while (words >> word) {
    if (word == name) return true;
  }
  return false;
}

// Mount points of cgroup file systems: "" for v2, else each v1 controller
// → (mount point, the group mounted there).
struct Mounts {
  std::optional<std::pair<fs::path, std::string>> unified;
  std::map<std::string, std::pair<fs::path, std::string>> legacy;
};

Mounts cgroup_mounts() {
  Mounts mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent dev root mount-point options [optional...] - type source super-options
    std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    auto head = split(line.substr(0, dash), ' ');
    auto tail = split(line.substr(dash + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    if (tail[0] == "cgroup2") {
      if (!mounts.unified) mounts.unified = {{head[4], head[3]}};
    } else if (tail[0] == "cgroup") {
      for (const auto& option : split(tail[2], ',')) {
        if (!mounts.legacy.contains(option)) mounts.legacy[option] = {head[4], head[3]};
      }
    }
  }
  return mounts;
}

// The directory of the group `own` (a path in /proc/self/cgroup) under a
// mount of the group `root`; none when the mount does not show it.
std::optional<fs::path> group_directory(const fs::path& mount_point, const std::string& root, const std::string& own) {
  if (root == "/") return mount_point / fs::path(own).relative_path();
  if (own != root && !own.starts_with(root + "/")) return std::nullopt;
  return mount_point / fs::path(own.substr(root.size())).relative_path();
}

bool probe(const fs::path& parent) {
  fs::path probe = parent / ("vesk-probe-" + std::to_string(::getpid()));
  if (::mkdir(probe.c_str(), 0755) != 0) return false;
  return ::rmdir(probe.c_str()) == 0;
}

// cgroup v2 hands controllers on only from a group without processes of its
// own. When the server is alone in its group it moves to a leaf below it,
// which leaves the group free to hand controllers to the runs' groups; a
// group shared with other processes is left as it is.
bool move_server_to_leaf(const fs::path& group) {
  std::istringstream members(read_file(group / "cgroup.procs"));
  long pid = 0;
  while (members >> pid) {
    if (pid != ::getpid()) return false;
  }
  const fs::path leaf = group / kServerLeaf;
  if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) return false;
  return write_file(leaf / "cgroup.procs", std::to_string(::getpid()));
}

void kill_members(const fs::path& group, bool unified) {
  if (unified && write_file(group / "cgroup.kill", "1")) return;
  std::istringstream pids(read_file(group / "cgroup.procs"));
  long pid = 0;
  while (pids >> pid) {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

}  // namespace

CgroupPlaces CgroupPlaces::detect() {
  CgroupPlaces result;
  const Mounts mounts = cgroup_mounts();
  std::string own_unified;
  std::map<std::string, std::string> own_legacy;  // controller → own group
  {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
      std::size_t first = line.find(':');
      std::size_t second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      std::string controllers = line.substr(first + 1, second - first - 1);
      std::string path = line.substr(second + 1);
      if (controllers.empty()) {
        own_unified = path;
      } else {
        for (const auto& controller : split(controllers, ',')) own_legacy[controller] = path;
      }
    }
  }

  // Moved to its leaf before (by an earlier factory): the runs' groups go
  // next to it.
  if (fs::path(own_unified).filename() == kServerLeaf) own_unified = fs::path(own_unified).parent_path().string();
  Place unified{.parent = {}, .unified = true, .controllers = {}};
  if (mounts.unified && !own_unified.empty()) {
    if (auto dir = group_directory(mounts.unified->first, mounts.unified->second, own_unified)) {
      unified.parent = *dir;
      const fs::path subtree = *dir / "cgroup.subtree_control";
      for (const char* controller : kControllers) {
        // A controller offered to the server's group is handed on to the
        // runs' groups below it.
        const std::string enable = std::string("+") + controller;
        if (listed(read_file(subtree), controller) ||
            (listed(read_file(*dir / "cgroup.controllers"), controller) &&
             (write_file(subtree, enable) ||
              (errno == EBUSY && move_server_to_leaf(*dir) && write_file(subtree, enable))))) {
          unified.controllers.emplace_back(controller);
        }
      }
    }
  }
  if (!unified.controllers.empty() && probe(unified.parent)) result.places_.push_back(unified);

  for (const char* controller : kControllers) {
    if (result.has(controller)) continue;
    auto mount = mounts.legacy.find(controller);
    auto own = own_legacy.find(controller);
    if (mount == mounts.legacy.end() || own == own_legacy.end()) continue;
    auto dir = group_directory(mount->second.first, mount->second.second, own->second);
    if (!dir) continue;
    // Controllers mounted together (cpu,cpuacct) share one group.
    auto same = std::find_if(result.places_.begin(), result.places_.end(),
                             [&](const Place& place) { return !place.unified && place.parent == *dir; });
    if (same != result.places_.end()) {
      same->controllers.emplace_back(controller);
    } else if (probe(*dir)) {
      result.places_.push_back({.parent = *dir, .unified = false, .controllers = {controller}});
    }
  }
  return result;
}

bool CgroupPlaces::has(const std::string& controller) const {
  return std::any_of(places_.begin(), places_.end(), [&](const Place& place) {
    return std::find(place.controllers.begin(), place.controllers.end(), controller) != place.controllers.end();
  });
}

std::string CgroupPlaces::describe() const {
  std::string text;
  for (const auto& place : places_) {
    for (const auto& controller : place.controllers) text += (text.empty() ? "" : ", ") + controller;
    text += place.unified ? " (cgroup v2)" : " (cgroup v1)";
  }
  return text.empty() ? "none" : text;
}

RunCgroup::RunCgroup(const CgroupPlaces& places, const RunCgroupLimits& limits, const std::string& name) {
  try {
    for (const auto& place : places.places()) {
      Group group{.path = place.parent / name, .unified = place.unified, .memory = false, .procs_fd = -1};
      if (::mkdir(group.path.c_str(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "create control group " + group.path.string());
      }
      groups_.push_back(group);
      auto set = [&](const char* file, const std::string& value, bool required = true) {
        if (!write_file(group.path / file, value) && required) {
          throw std::system_error(errno, std::generic_category(), std::string("set ") + file);
        }
      };
      for (const auto& controller : place.controllers) {
        if (controller == "memory" && limits.memory_bytes > 0) {
          groups_.back().memory = true;
          const std::string bytes = std::to_string(limits.memory_bytes);
          if (place.unified) {
            set("memory.max", bytes);
            set("memory.swap.max", "0", false);  // absent without swap accounting
          } else {
            set("memory.limit_in_bytes", bytes);
            set("memory.memsw.limit_in_bytes", bytes, false);
          }
        } else if (controller == "pids" && limits.processes > 0) {
          set("pids.max", std::to_string(limits.processes));
        } else if (controller == "cpu" && limits.cpu_percent > 0) {
          const std::string quota = std::to_string(limits.cpu_percent * kCpuPeriodMicros / 100);
          if (place.unified) {
            set("cpu.max", quota + " " + std::to_string(kCpuPeriodMicros));
          } else {
            set("cpu.cfs_period_us", std::to_string(kCpuPeriodMicros));
            set("cpu.cfs_quota_us", quota);
          }
        }
      }
      groups_.back().procs_fd = ::open((group.path / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
      if (groups_.back().procs_fd < 0) throw std::system_error(errno, std::generic_category(), "open cgroup.procs");
    }
  } catch (...) {
    remove_all();
    throw;
  }
}

RunCgroup::~RunCgroup() { remove_all(); }

std::vector<int> RunCgroup::join_fds() const {
  std::vector<int> fds;
  for (const auto& group : groups_) fds.push_back(group.procs_fd);
  return fds;
}

bool RunCgroup::memory_exceeded() const {
  for (const auto& group : groups_) {
    if (!group.memory) continue;
    // v2 counts in memory.events, v1 in memory.oom_control; both "oom_kill N".
    std::istringstream lines(read_file(group.path / (group.unified ? "memory.events" : "memory.oom_control")));
    std::string key;
    unsigned long count = 0;
    while (lines >> key >> count) {
      if (key == "oom_kill" && count > 0) return true;
    }
  }
  return false;
}

namespace {

// Kills what is left in the group and removes it; false, logged, when it stays.
bool remove_group(const std::filesystem::path& path, bool unified) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + kRemoveWait;
  while (::rmdir(path.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < deadline) {
    kill_members(path, unified);
    // Called on a route's fiber when its run ends: the pause leaves the carrier free.
    runtime::sleep_for(std::chrono::milliseconds(10));
  }
  if (::access(path.c_str(), F_OK) == 0) {
    logger("cgroup")->warn("Could not remove control group {}", path.string());
    return false;
  }
  return true;
}

}  // namespace

void RunCgroup::remove_all() noexcept {
  for (auto& group : groups_) {
    if (group.procs_fd >= 0) ::close(group.procs_fd);
    group.procs_fd = -1;
    (void)remove_group(group.path, group.unified);
  }
  groups_.clear();
}

std::size_t RunCgroup::remove_left_over(const CgroupPlaces& places, std::string_view kind) {
  std::size_t removed = 0;
  for (const auto& place : places.places()) {
    for (const auto& path : left_over_entries(place.parent, kind)) {
      if (std::filesystem::is_directory(path) && remove_group(path, place.unified)) ++removed;
    }
  }
  return removed;
}

}  // namespace vesk::host::cgroup
