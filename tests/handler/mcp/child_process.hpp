#pragma once
// Runs a program (Node.js scripts of the conformance suite and the benchmark
// peer) with an argument vector, never a shell, and talks to it over pipes.
// Every wait ends once the child is hung (child_watch.hpp): a Node.js session
// needs a few CPU-seconds, which a machine at a load of 40 on 8 cores hands
// out over half a minute, and a busier one over minutes. The destructor ends
// a child still running. Header-only so the benchmarks can use it too.

#include "fakes/child_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vesk::testing {

// The program's full path when an executable of that name is on PATH.
[[nodiscard]] inline std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

struct ChildOutput {
  int exit_status = -1;  // -1: killed as hung or by a signal
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChildProcess(const std::vector<std::string>& argv) {
    std::array<int, 2> in{}, out{}, err{};
    if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0 ||
        ::pipe2(err.data(), O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (rc != 0) {
      pid_ = -1;
      close_all();
      throw std::runtime_error("could not start " + argv.front());
    }
  }
  ~ChildProcess() {
    close_stdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Told to end, it gets five seconds, working or not.
      Watch five_seconds(/*pid=*/0, std::chrono::seconds(5));
      (void)wait_for_exit(five_seconds);
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    close_all();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Writes `line` and a line feed to the child's standard input; false when
  // the child no longer reads it.
  bool write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t written = 0;
    while (stdin_ >= 0 && written < text.size()) {
      const ssize_t n = ::write(stdin_, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      written += static_cast<std::size_t>(n);
    }
    return written == text.size();
  }

  // The next line of standard output (without its line feed), or nullopt when
  // the output ended or the child was idle for `hung_after`.
  [[nodiscard]] std::optional<std::string> read_line(Clock::duration hung_after) {
    Watch watch(pid_, hung_after);
    for (;;) {
      if (const auto nl = out_.find('\n'); nl != std::string::npos) {
        auto line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      if (!pump(watch, /*until_eof=*/false)) return std::nullopt;
    }
  }

  // Waits until the child closes its output and exits; kills it once it was
  // idle for `hung_after`.
  [[nodiscard]] ChildOutput finish(Clock::duration hung_after) {
    close_stdin();
    Watch watch(pid_, hung_after);
    while (stdout_ >= 0 || stderr_ >= 0) {
      if (!pump(watch, /*until_eof=*/true)) break;
    }
    ChildOutput result;
    result.exit_status = wait_for_exit(watch);
    if (result.exit_status == -2) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      result.exit_status = -1;
    }
    result.out = std::move(out_);
    result.err = std::move(err_);
    return result;
  }

 private:
  using Watch = ChildWatch;

  // Reads what is available on stdout/stderr; false once the child is hung
  // or, unless `until_eof`, when stdout has ended.
  bool pump(Watch& watch, bool until_eof) {
    std::array<pollfd, 2> fds{pollfd{stdout_, POLLIN, 0}, pollfd{stderr_, POLLIN, 0}};
    const int ready = ::poll(fds.data(), fds.size(), watch.next_look_ms());
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0 && watch.hung()) return false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
      int& fd = i == 0 ? stdout_ : stderr_;
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        watch.wrote();
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
    return until_eof || stdout_ >= 0 || out_.find('\n') != std::string::npos;
  }

  // The exit status; -1 for a signal; -2 when still running once hung.
  int wait_for_exit(Watch& watch) {
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (done < 0) {
        pid_ = -1;
        return -1;
      }
      if (watch.hung()) return -2;
      // Bounded short pause between checks of a child that is exiting; poll()
      // on its closed pipes already waited for the output to end.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);
    }
  }

  void close_all() {
    for (int* fd : {&stdin_, &stdout_, &stderr_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace vesk::testing
