#pragma once
// Runs a built executable of this project as a child process and collects
// what it writes, for tests that drive the program the way an operator does.

#include "fakes/child_watch.hpp"
#include "fakes/hang_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vesk::server::testing {

// The executable as an operator runs it: its own process, a private data
// directory, none of the developer's store or queue settings (a test passes
// the ones it wants in `extra_env`).
class Process {
 public:
  // With `output_file`, everything the process writes is appended to that
  // file instead of being collected in `out` and `err`: a long-running server
  // must never block on a full pipe while the test waits for its answer.
  Process(const std::string& binary, const std::vector<std::string>& args, const std::filesystem::path& data_dir,
          const std::vector<std::string>& extra_env = {}, const std::filesystem::path& output_file = {}) {
    std::vector<std::string> env;
    // `extra_env` wins over the inherited environment: of two entries with one
    // name, the first is the one a program sees.
    const auto overridden = [&extra_env](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      for (const auto& extra : extra_env) {
        if (extra.starts_with(name)) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("VESK_DATA_DIR=") || entry.starts_with("VESK_DATABASE_URL=") ||
          entry.starts_with("VESK_REDIS_URL=") || entry.starts_with("VESK_TASK_BROKER_URL=") || overridden(entry)) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("VESK_DATA_DIR=" + data_dir.string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Everything the child needs is built before fork: after it, in a process
    // with other threads, the child may only make async-signal-safe calls.
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Close-on-exec everywhere: a child must not hold another child's pipes
    // open (dup2 clears the flag on the descriptors it makes).
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (output_file.empty()) {
      if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    } else {
      out[1] = err[1] = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out[1] < 0) throw std::runtime_error("cannot open " + output_file.string());
    }
    pid_ = fork();
    if (pid_ == 0) {
      // A test process that crashes leaves no program behind. The signal
      // follows the thread that forks, so spawn from one that outlives the child.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(binary.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    if (err[1] != out[1]) close(err[1]);
    out_ = out[0];
    err_ = err[0];
    piped_ = output_file.empty();
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      (void)wait(std::chrono::seconds(10));
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads what the process writes until `done` holds; false once its output
  // ended first, or once it was idle (no CPU time used, nothing written) for
  // `hung_after`. A busy machine slows the process, it never makes it idle.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds hung_after) {
    vesk::testing::ChildWatch watch(pid_, hung_after);
    while (!done()) {
      switch (pump(watch.next_look_ms())) {
        case Pumped::output:
          watch.wrote();
          break;
        case Pumped::ended:
          return done();
        case Pumped::nothing:
          if (watch.hung()) return false;
          break;
      }
    }
    return true;
  }

  // The exit status once the process has ended (its output read), or none
  // once it was idle for `hung_after` without ending.
  std::optional<int> wait(std::chrono::milliseconds hung_after) {
    vesk::testing::ChildWatch watch(pid_, hung_after);
    while (!status_) {
      int raw = 0;
      const pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (watch.hung()) return std::nullopt;
      // A bounded pause between looks at a process that is ending, reading
      // what it writes meanwhile so it never blocks on a full pipe.
      switch (pump(20)) {
        case Pumped::output:
          watch.wrote();
          break;
        case Pumped::ended:
          (void)poll(nullptr, 0, 10);
          break;
        case Pumped::nothing:
          break;
      }
    }
    while (pump(0) == Pumped::output) {
    }
    return status_;
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  std::string out;
  std::string err;

 private:
  enum class Pumped { nothing, output, ended };

  // Reads what is available within `wait_ms`: whether anything came, or
  // both outputs have ended.
  Pumped pump(int wait_ms) {
    if (piped_ && out_ < 0 && err_ < 0) return Pumped::ended;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, wait_ms) <= 0) return Pumped::nothing;
    bool read_any = false;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
        read_any = true;
      } else if (n == 0 || errno != EINTR) {
        int& fd = i == 0 ? out_ : err_;
        close(fd);
        fd = -1;
      }
    }
    if (read_any) return Pumped::output;
    return out_ < 0 && err_ < 0 ? Pumped::ended : Pumped::nothing;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool piped_ = false;  // the output comes through pipes, not a file
  std::optional<int> status_;
};

// The port a starting server serves on, once it says so; empty when it
// stopped first, or sat idle (no CPU time, no output) for minutes.
inline std::string serving_port(Process& server) {
  const std::string serving = "Serving on http://127.0.0.1:";
  const bool started = server.read_until(
      [&] {
        const auto at = server.err.find(serving);
        return at != std::string::npos && server.err.find('\n', at) != std::string::npos;
      },
      vesk::testing::kHungAfterIdle);
  if (!started) return {};
  const auto at = server.err.find(serving) + serving.size();
  return server.err.substr(at, server.err.find_first_not_of("0123456789", at) - at);
}

}  // namespace vesk::server::testing
