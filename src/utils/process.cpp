#include "utils/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace vesk::utils {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed process gets to be reaped before we stop waiting for it.
constexpr std::chrono::milliseconds kReapGrace{5'000};

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  [[nodiscard]] int get() const noexcept { return fd_; }
  int release() noexcept { int fd = fd_; fd_ = -1; return fd; }
  void reset() noexcept { if (fd_ >= 0) ::close(fd_); fd_ = -1; }

 private:
  int fd_ = -1;
};

void set_limit(int resource, const std::optional<unsigned long>& value) {
  if (!value) return;
  rlimit limit{static_cast<rlim_t>(*value), static_cast<rlim_t>(*value)};
  if (::setrlimit(resource, &limit) != 0) ::_exit(126);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(const ProcessSpec& spec, char* const* argv, char* const* envp, int null_fd, int out_fd,
                             int err_fd) {
  ::setsid();
  // The server's own directory may be closed to the sandbox user.
  if (::chdir("/") != 0) ::_exit(126);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(126);
  // Descriptors the server opened without close-on-exec (listening sockets,
  // database connections of libraries) must not reach the program.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) ::_exit(126);
  for (int fd : spec.inherited_fds) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) < 0) ::_exit(126);
  }
  // Joined with the server's identity, before anything of the program runs.
  for (int fd : spec.cgroup_procs_fds) {
    if (::write(fd, "0", 1) != 1) ::_exit(126);
  }
  set_limit(RLIMIT_AS, spec.limits.memory_bytes);
  set_limit(RLIMIT_CPU, spec.limits.cpu_seconds);
  set_limit(RLIMIT_FSIZE, spec.limits.file_size_bytes);
  set_limit(RLIMIT_NOFILE, spec.limits.open_files);
  set_limit(RLIMIT_CORE, 0UL);
  if (spec.gid) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(*spec.gid, *spec.gid, *spec.gid) != 0) ::_exit(126);
  }
  if (spec.uid && ::setresuid(*spec.uid, *spec.uid, *spec.uid) != 0) ::_exit(126);
  // Counted per user, so it is set once the process belongs to that user.
  set_limit(RLIMIT_NPROC, spec.limits.processes);
  // Dropped user or not, the death signal must survive the identity change.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (envp != nullptr) {
    ::execve(argv[0], argv, envp);
  } else {
    ::execv(argv[0], argv);
  }
  ::_exit(127);
}

void append_capped(std::string& to, const char* data, std::size_t size, std::size_t limit, bool& truncated) {
  if (to.size() >= limit) {
    truncated = truncated || size > 0;
    return;
  }
  std::size_t take = std::min(size, limit - to.size());
  to.append(data, take);
  if (take < size) truncated = true;
}

}  // namespace

ProcessOutcome run_process(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty() || spec.argv[0][0] != '/') {
    throw std::invalid_argument("run_process needs an absolute program path");
  }
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Built before the fork: the child may only make async-signal-safe calls.
  std::vector<char*> envp;
  if (spec.environment) {
    envp.reserve(spec.environment->size() + 1);
    for (const auto& entry : *spec.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_errno("pipe");
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_errno("pipe");
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_fd.get() < 0) throw_errno("open /dev/null");

  const auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    exec_child(spec, argv.data(), spec.environment ? envp.data() : nullptr, null_fd.get(), out_write.get(),
               err_write.get());
  }
  out_write.reset();
  err_write.reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ProcessOutcome outcome;
  const auto deadline = started + spec.timeout;
  bool exited = false;
  int status = 0;
  bool out_open = true, err_open = true;
  char buffer[16384];

  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  // The child is first seen ended without being reaped: while it is a
  // zombie its id, and so its process group's id, cannot be handed to a new
  // process, so the group kill reaches only what the child left running
  // (background processes that would outlive the run, often holding the
  // pipes open); then the child is reaped.
  auto try_reap = [&] {
    if (exited) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid != pid) return;
    ::kill(-pid, SIGKILL);
    if (::waitpid(pid, &status, 0) == pid) exited = true;
  };

  while (!exited || out_open || err_open) {
    auto now = Clock::now();
    if (now >= deadline && !outcome.timed_out && !exited) {
      outcome.timed_out = true;
      kill_group();
    }
    // After the process ended its group is killed, so only a process that
    // left the group can still hold the pipes: it has the time left to the
    // deadline (or the reap grace after a kill) to let go.
    auto limit = outcome.timed_out ? deadline + kReapGrace : deadline;
    if (exited && now >= deadline) limit = now;  // do not wait on orphans past the deadline
    if (now >= limit && (exited || outcome.timed_out)) break;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
    pollfd fds[3];
    int count = 0;
    int out_index = -1, err_index = -1, pid_index = -1;
    if (out_open) { out_index = count; fds[count++] = {out_read.get(), POLLIN, 0}; }
    if (err_open) { err_index = count; fds[count++] = {err_read.get(), POLLIN, 0}; }
    if (!exited && pidfd.get() >= 0) { pid_index = count; fds[count++] = {pidfd.get(), POLLIN, 0}; }
    // Without a pidfd the child is polled for every 50 ms.
    int timeout_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, pidfd.get() >= 0 ? wait : 50)));
    int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (ready < 0 && errno != EINTR) break;
    auto drain = [&](int index, Fd& fd, bool& open, std::string& to) {
      if (index < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        append_capped(to, buffer, static_cast<std::size_t>(got), spec.output_limit, outcome.output_truncated);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      }
    };
    if (ready > 0) {
      drain(out_index, out_read, out_open, outcome.stdout_text);
      drain(err_index, err_read, err_open, outcome.stderr_text);
    }
    if (pid_index < 0 || (ready > 0 && fds[pid_index].revents != 0)) try_reap();
    if (!exited && pidfd.get() < 0) try_reap();
  }
  // Whatever was written before the end is still in the pipes: keep it.
  for (auto* pipe : {&out_read, &err_read}) {
    std::string& to = pipe == &out_read ? outcome.stdout_text : outcome.stderr_text;
    bool open = pipe == &out_read ? out_open : err_open;
    if (!open) continue;
    ::fcntl(pipe->get(), F_SETFL, ::fcntl(pipe->get(), F_GETFL) | O_NONBLOCK);
    ssize_t got;
    while ((got = ::read(pipe->get(), buffer, sizeof buffer)) > 0) {
      append_capped(to, buffer, static_cast<std::size_t>(got), spec.output_limit, outcome.output_truncated);
    }
  }
  if (!exited) {
    kill_group();
    // Bounded: a process killed with SIGKILL is reaped at once in practice.
    const auto reap_deadline = Clock::now() + kReapGrace;
    while (!exited && Clock::now() < reap_deadline) {
      try_reap();
      if (!exited) ::usleep(10'000);
    }
  }
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  if (exited) {
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  } else {
    outcome.signal = SIGKILL;
  }
  return outcome;
}

}  // namespace vesk::utils
