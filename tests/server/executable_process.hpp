#pragma once
// The vesk-connectors executable run as an operator runs it, for the tests
// that need the real program: its own process with a private data directory
// and none of the developer's store or queue settings, its output read over
// pipes with a deadline on every wait.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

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
// directory, none of the developer's store or queue settings.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::filesystem::path& data_dir,
          const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    // `extra_env` wins over the inherited environment: the first of two
    // entries with one name is the one a program sees.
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
    std::vector<char*> argv{const_cast<char*>(VESK_CONNECTORS_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      // A test process that crashes leaves no server behind.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      execve(VESK_CONNECTORS_BINARY, argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      (void)wait(std::chrono::seconds(10));
    }
    close(out_);
    close(err_);
  }

  // Reads what is available for up to `timeout`, until `done` holds.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
      bool open = false;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
          open = true;
        }
      }
      if (!open && (fds[0].revents & POLLHUP) && (fds[1].revents & POLLHUP)) return done();
    }
    return true;
  }

  // The exit status once the process has ended (its output read), or none
  // after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    read_until([] { return false; }, std::chrono::milliseconds(0));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int raw = 0;
      const pid_t done = waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      read_until([] { return false; }, std::chrono::milliseconds(20));
    }
    read_until([] { return false; }, std::chrono::milliseconds(50));
    return status_;
  }

  // The port a "serve" command reports once it listens ("Serving on
  // http://127.0.0.1:<port>"), or none when it does not within `timeout`.
  std::optional<int> serving_port(std::chrono::milliseconds timeout) {
    const std::string serving = "Serving on http://127.0.0.1:";
    const bool listening = read_until(
        [&] {
          const auto at = err.find(serving);
          return at != std::string::npos && err.find('\n', at) != std::string::npos;
        },
        timeout);
    if (!listening) return std::nullopt;
    const auto at = err.find(serving) + serving.size();
    return std::stoi(err.substr(at, err.find_first_not_of("0123456789", at) - at));
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  std::string out;
  std::string err;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
};

}  // namespace vesk::server::testing
