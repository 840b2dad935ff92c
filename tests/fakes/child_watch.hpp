#pragma once
// Tells a child process that works, however slowly, from one that is hung:
// it is hung once it has neither used CPU time (all its threads, as the
// system counts it) nor written anything for a while. A busy machine slows a
// child down but never stops it, so no wait on a child fails for how busy the
// machine is. A child that only wakes for a timer now and then passes for
// working; ctest's limit on the entry ends that. Header-only so the
// benchmarks can use it too.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vesk::testing {

// How long a child that still works may go without CPU time or output: far
// beyond the seconds a process waits for a core however busy the machine, or
// the seconds the server under test takes to answer it. A child idle this
// long waits for something that will not come (a stream left open, an answer
// never written).
inline constexpr std::chrono::minutes kHungAfterIdle{5};

class ChildWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Without a pid (0) it counts time alone.
  ChildWatch(pid_t pid, Clock::duration hung_after)
      : pid_(pid), hung_after_(hung_after), moved_at_(Clock::now()), cpu_ticks_(cpu_ticks(pid)) {}

  // The child wrote something.
  void wrote() { moved_at_ = Clock::now(); }

  // True once the child has been idle for `hung_after`.
  bool hung() {
    const auto now = Clock::now();
    if (const auto ticks = cpu_ticks(pid_); ticks != cpu_ticks_) {
      cpu_ticks_ = ticks;
      moved_at_ = now;
    }
    return now - moved_at_ >= hung_after_;
  }

  // How long a wait may last before the child is looked at again.
  [[nodiscard]] int next_look_ms() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(moved_at_ + hung_after_ - Clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, 1000));
  }

 private:
  // The CPU time the process has used so far in clock ticks (0 once it is gone).
  static unsigned long long cpu_ticks(pid_t pid) {
    if (pid <= 0) return 0;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return 0;
    char text[1024];
    const std::size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // The fields after the command name, which sits in parentheses and may
    // hold anything: state, then eleven more, then user and system time.
    const char* rest = std::strrchr(text, ')');
    if (rest == nullptr) return 0;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2) {
      return 0;
    }
    return user + system;
  }

  pid_t pid_;
  Clock::duration hung_after_;
  Clock::time_point moved_at_;
  unsigned long long cpu_ticks_;
};

}  // namespace vesk::testing
