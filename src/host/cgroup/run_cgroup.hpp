#pragma once
// A control group per run of a child (a code sandbox run, a document
// conversion): memory (shared memory and in-memory files included), processes
// and CPU are counted for the run as a whole, not per process. Groups are made
// below the server's own group of each hierarchy (cgroup v2, or the v1
// hierarchies of a machine that still mounts them), so whatever bounds the
// server bounds its runs as well.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host::cgroup {

// 0: that controller's limit is left as the server's.
struct RunCgroupLimits {
  unsigned long memory_bytes = 0;
  unsigned long processes = 0;
  unsigned long cpu_percent = 0;  // 100: one core
};

// Where groups for the memory, pids and cpu controllers can be made, found
// once at start. A controller the server cannot delegate is simply absent.
// On cgroup v2 a server alone in its group moves itself to a leaf group
// "vesk-server" below it, since only a group without processes of its own
// may hand controllers on.
class CgroupPlaces {
 public:
  struct Place {
    std::filesystem::path parent;      // the server's own group in this hierarchy
    bool unified = false;              // cgroup v2
    std::vector<std::string> controllers;
  };

  // Looks at /proc/self/mountinfo and /proc/self/cgroup; a place counts only
  // once a probe group could be made (and removed) in it.
  [[nodiscard]] static CgroupPlaces detect();

  [[nodiscard]] bool has(const std::string& controller) const;
  // "memory, pids, cpu (cgroup v1)", or "none".
  [[nodiscard]] std::string describe() const;
  [[nodiscard]] const std::vector<Place>& places() const noexcept { return places_; }

 private:
  std::vector<Place> places_;
};

class RunCgroup {
 public:
  // Makes the run's group `name` in every place with the limits its
  // controllers take. Throws std::system_error when a group cannot be made.
  RunCgroup(const CgroupPlaces& places, const RunCgroupLimits& limits, const std::string& name);
  // Kills whatever is left in the groups and removes them.
  ~RunCgroup();
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;

  // The groups' cgroup.procs, open for writing: a process that writes "0"
  // to each joins the run (close-on-exec).
  [[nodiscard]] std::vector<int> join_fds() const;
  // Whether the kernel killed a process of the run for its memory limit.
  [[nodiscard]] bool memory_exceeded() const;

  // Kills what is in the groups of every place named "<kind><pid>-..." by a
  // server that ended (host/left_over.hpp), and removes them; answers how many.
  static std::size_t remove_left_over(const CgroupPlaces& places, std::string_view kind);

 private:
  struct Group {
    std::filesystem::path path;
    bool unified = false;
    bool memory = false;
    int procs_fd = -1;
  };
  void remove_all() noexcept;

  std::vector<Group> groups_;
};

}  // namespace vesk::host::cgroup
