#pragma once
// Runs one program from an argument vector (never a shell) under resource
// limits, with a hard deadline after which the whole process group is killed.
// The group is killed as well when the program ends, so nothing it started in
// the background outlives the run. The child is started without a copy of the
// server's address space, so a start costs the same from a large server as
// from a small one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vesk::utils {

struct ProcessLimits {
  std::optional<unsigned long> memory_bytes;     // address space
  std::optional<unsigned long> cpu_seconds;      // CPU time
  std::optional<unsigned long> processes;        // processes of the user
  std::optional<unsigned long> file_size_bytes;  // largest file it may write
  std::optional<unsigned long> open_files;       // file descriptors at once
};

// Whom a child runs for. `ended` is asked every so often while the child
// runs; once it answers true (the requester hung up or ran out of time) the
// child is killed as at its own deadline, and `raise` throws the error the
// work ends with.
struct RunFor {
  std::function<bool()> ended;
  std::function<void()> raise;
};

struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is an absolute path
  std::vector<int> inherited_fds; // stay open in the child (everything else is close-on-exec)
  // Control groups the child joins before it starts the program: their
  // cgroup.procs, open for writing (the child writes "0" to each).
  std::vector<int> cgroup_procs_fds;
  // The child's whole environment ("NAME=value"); none: the server's own. A
  // program that reads outside input gets a clean one, so the server's
  // secrets never reach it.
  std::optional<std::vector<std::string>> environment;
  std::optional<uid_t> uid;       // switch to this user (and `gid`) before exec; needs root
  std::optional<gid_t> gid;
  ProcessLimits limits;
  std::chrono::milliseconds timeout{30'000};
  std::size_t output_limit = 1 << 20;  // bytes kept of stdout and of stderr each
  // None: whom the installed source (set_run_for_source) names for the
  // calling thread, if any.
  std::optional<RunFor> run_for;
};

struct ProcessOutcome {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  bool abandoned = false;  // killed because the one it ran for ended (only seen when `raise` does not throw)
  std::string stdout_text;
  std::string stderr_text;
  bool output_truncated = false;
  std::chrono::milliseconds elapsed{0};
};

// Throws std::system_error when the process cannot be started; what
// RunFor::raise throws when the one it ran for ended.
[[nodiscard]] ProcessOutcome run_process(const ProcessSpec& spec);

// Installs, once at start, what tells whom a child started on the calling
// thread runs for (the runtime's current requester), so that every child,
// whoever starts it, ends with the work it was started for.
void set_run_for_source(std::function<std::optional<RunFor>()> source);

}  // namespace vesk::utils
