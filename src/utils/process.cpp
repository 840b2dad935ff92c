#include "utils/process.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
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
// How often a running child's requester is looked at.
constexpr std::chrono::milliseconds kLookAtRequesterEvery{100};

std::function<std::optional<RunFor>()>& run_for_source() {
  static std::function<std::optional<RunFor>()> source;
  return source;
}

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  int release() noexcept { int fd = fd_; fd_ = -1; return fd; }
  void reset() noexcept { if (fd_ >= 0) ::close(fd_); fd_ = -1; }

 private:
  int fd_ = -1;
};

// Everything the child does between its start and the exec, prepared whole by
// the parent. The child shares the parent's memory and runs on a borrowed
// stack until the exec, with the parent's thread suspended: it may only make
// system calls. No allocation and no lock (another server thread may hold the
// allocator's), and none of the C library's identity calls: glibc's
// setresuid and friends take a lock of its thread list and signal every
// thread they know of, which in a child sharing the parent's memory are the
// server's own threads.
struct ChildPlan {
  struct Limit {
    int resource = 0;
    rlimit value{};
  };
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};
  const int* inherited_fds = nullptr;
  std::size_t inherited_count = 0;
  const int* cgroup_fds = nullptr;
  std::size_t cgroup_count = 0;
  Limit limits[5];  // set while the child is still the server's user
  std::size_t limit_count = 0;
  bool limit_processes = false;  // counted per user: set once the child is that user
  rlimit processes{};
  bool switch_group = false;
  gid_t gid = 0;
  bool switch_user = false;
  uid_t uid = 0;
  sigset_t signal_mask{};  // the calling thread's, which the program starts with
};

void add_limit(ChildPlan& plan, int resource, const std::optional<unsigned long>& value) {
  if (!value) return;
  const auto limit = static_cast<rlim_t>(*value);
  plan.limits[plan.limit_count++] = {resource, {limit, limit}};
}

// The functions below run in the child before the exec: system calls only,
// and no sanitizer bookkeeping, which keeps state per thread that belongs to
// the suspended parent thread.
#define VESK_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

VESK_CHILD_CODE long call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return ::syscall(number, a, b, c, d);
}

[[noreturn]] VESK_CHILD_CODE void fail(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

VESK_CHILD_CODE int child_main(void* argument) {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);
  // The server's signal handlers would run on this borrowed stack, in its
  // memory: a caught signal goes back to its default until the program's own
  // (the exec resets them anyway). Ignored ones stay ignored, as across fork.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0 || action.sa_handler == SIG_IGN ||
        action.sa_handler == SIG_DFL) {
      continue;
    }
    action = {};
    action.sa_handler = SIG_DFL;
    ::sigaction(signal, &action, nullptr);
  }
  call(SYS_setsid);
  // The server's own directory may be closed to the sandbox user.
  if (call(SYS_chdir, reinterpret_cast<long>("/")) != 0) fail(126);
  call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  for (int target = 0; target < 3; ++target) {
    const int from = plan.stdio[target];
    // dup2 onto itself would keep close-on-exec.
    const long done = from == target ? call(SYS_fcntl, target, F_SETFD, 0) : call(SYS_dup2, from, target);
    if (done < 0) fail(126);
  }
  // Descriptors the server opened without close-on-exec (listening sockets,
  // database connections of libraries) must not reach the program.
  if (call(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(126);
  for (std::size_t i = 0; i < plan.inherited_count; ++i) {
    const long flags = call(SYS_fcntl, plan.inherited_fds[i], F_GETFD);
    if (flags < 0 || call(SYS_fcntl, plan.inherited_fds[i], F_SETFD, flags & ~FD_CLOEXEC) < 0) fail(126);
  }
  // Joined with the server's identity, before anything of the program runs.
  for (std::size_t i = 0; i < plan.cgroup_count; ++i) {
    if (call(SYS_write, plan.cgroup_fds[i], reinterpret_cast<long>("0"), 1) != 1) fail(126);
  }
  for (std::size_t i = 0; i < plan.limit_count; ++i) {
    if (call(SYS_prlimit64, 0, plan.limits[i].resource, reinterpret_cast<long>(&plan.limits[i].value), 0) != 0) {
      fail(126);
    }
  }
  if (plan.switch_group) {
    if (call(SYS_setgroups, 0, 0) != 0 || call(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) fail(126);
  }
  if (plan.switch_user && call(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) fail(126);
  if (plan.limit_processes &&
      call(SYS_prlimit64, 0, RLIMIT_NPROC, reinterpret_cast<long>(&plan.processes), 0) != 0) {
    fail(126);
  }
  // Dropped user or not, the death signal must survive the identity change.
  call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&plan.signal_mask), 0, NSIG / 8);
  call(SYS_execve, reinterpret_cast<long>(plan.argv[0]), reinterpret_cast<long>(plan.argv),
       reinterpret_cast<long>(plan.envp));
  fail(127);
}

// The stack a child runs on until its exec, one per thread that starts
// children, kept for the thread's life: unmapping a stack after every start
// would flush the TLB of every CPU that ran a server thread since.
class ChildStack {
 public:
  static constexpr std::size_t kBytes = 64 * 1024;
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kBytes);
  }
  char* top() {
    if (base_ == nullptr) {
      void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (mapped == MAP_FAILED) throw_errno("mmap");
      base_ = static_cast<char*>(mapped);
    }
    return base_ + kBytes;
  }

 private:
  char* base_ = nullptr;
};

// Starts the child without copying the server's address space: it shares the
// parent's memory (no page tables copied, no copy-on-write faults for the
// server afterwards) and the calling thread waits until the exec or the end,
// so the plan and the stack stay valid while the child uses them.
pid_t start_child(ChildPlan& plan) {
  thread_local ChildStack stack;
  char* top = stack.top();
  // Blocked until the child has reset the handlers: a signal taken before
  // would run a server handler on the child's stack.
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &plan.signal_mask);
  const pid_t pid = ::clone(child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &plan.signal_mask, nullptr);
  if (pid < 0) {
    errno = error;
    throw_errno("clone");
  }
  return pid;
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

// The program's arguments and environment as the exec takes them, built
// before the start: the child may only make system calls.
struct ExecVectors {
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: the server's own environment
};

ExecVectors exec_vectors(const ProcessSpec& spec) {
  ExecVectors exec;
  exec.argv.reserve(spec.argv.size() + 1);
  for (const auto& arg : spec.argv) exec.argv.push_back(const_cast<char*>(arg.c_str()));
  exec.argv.push_back(nullptr);
  if (spec.environment) {
    exec.envp.reserve(spec.environment->size() + 1);
    for (const auto& entry : *spec.environment) exec.envp.push_back(const_cast<char*>(entry.c_str()));
    exec.envp.push_back(nullptr);
  }
  return exec;
}

// The child's standard streams: nothing to read, a pipe for each output.
struct ChildPipes {
  Fd out_read;
  Fd out_write;
  Fd err_read;
  Fd err_write;
  Fd null_in;
};

ChildPipes open_pipes() {
  ChildPipes pipes;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe");
  pipes.out_read = Fd(ends[0]);
  pipes.out_write = Fd(ends[1]);
  if (::pipe2(ends, O_CLOEXEC) != 0) throw_errno("pipe");
  pipes.err_read = Fd(ends[0]);
  pipes.err_write = Fd(ends[1]);
  pipes.null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (pipes.null_in.get() < 0) throw_errno("open /dev/null");
  return pipes;
}

ChildPlan plan_child(const ProcessSpec& spec, const ExecVectors& exec, const ChildPipes& pipes) {
  ChildPlan plan;
  plan.argv = exec.argv.data();
  plan.envp = spec.environment ? exec.envp.data() : environ;
  plan.stdio[0] = pipes.null_in.get();
  plan.stdio[1] = pipes.out_write.get();
  plan.stdio[2] = pipes.err_write.get();
  plan.inherited_fds = spec.inherited_fds.data();
  plan.inherited_count = spec.inherited_fds.size();
  plan.cgroup_fds = spec.cgroup_procs_fds.data();
  plan.cgroup_count = spec.cgroup_procs_fds.size();
  add_limit(plan, RLIMIT_AS, spec.limits.memory_bytes);
  add_limit(plan, RLIMIT_CPU, spec.limits.cpu_seconds);
  add_limit(plan, RLIMIT_FSIZE, spec.limits.file_size_bytes);
  add_limit(plan, RLIMIT_NOFILE, spec.limits.open_files);
  add_limit(plan, RLIMIT_CORE, 0UL);
  if (spec.limits.processes) {
    plan.limit_processes = true;
    plan.processes = {static_cast<rlim_t>(*spec.limits.processes), static_cast<rlim_t>(*spec.limits.processes)};
  }
  if (spec.gid) {
    plan.switch_group = true;
    plan.gid = *spec.gid;
  }
  if (spec.uid) {
    plan.switch_user = true;
    plan.uid = *spec.uid;
  }
  return plan;
}

// Whom the child runs for: the spec's, else the installed source's; nothing
// when there is no one to look at.
std::optional<RunFor> requester_of(const ProcessSpec& spec) {
  std::optional<RunFor> run_for = spec.run_for;
  if (!run_for && run_for_source()) run_for = run_for_source()();
  if (run_for && !run_for->ended) run_for.reset();
  return run_for;
}

// One started child watched to its end: its output read as it comes (up to
// the limit), its deadline and requester looked at, and the child and what it
// left running killed and reaped whatever happens.
class ChildRun {
 public:
  ChildRun(const ProcessSpec& spec, ChildPipes pipes, std::optional<RunFor> run_for, Clock::time_point started,
           pid_t pid)
      : spec_(spec),
        pipes_(std::move(pipes)),
        run_for_(std::move(run_for)),
        started_(started),
        deadline_(started + spec.timeout),
        pid_(pid),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
        killed_at_(deadline_),
        next_look_(started + kLookAtRequesterEvery) {
    // The child holds its own ends: the pipes close once it and whatever
    // it started are done with them.
    pipes_.out_write.reset();
    pipes_.err_write.reset();
  }

  ProcessOutcome watch() {
    while (!exited_ || out_open_ || err_open_) {
      const auto now = Clock::now();
      look_at_deadline_and_requester(now);
      const auto limit = wait_limit(now);
      if (now >= limit && (exited_ || killed_)) break;
      if (!read_or_reap(now, limit)) break;
    }
    keep_what_is_in_the_pipes();
    if (!exited_) reap_after_kill();
    return finish();
  }

 private:
  // Whether the requester is looked at: only while anyone still waits.
  [[nodiscard]] bool looking_at_requester() const {
    return run_for_ && !outcome_.abandoned && !outcome_.timed_out;
  }

  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

  void kill_at(Clock::time_point now) {
    killed_ = true;
    killed_at_ = now;
    kill_group();
  }

  // The child is first seen ended without being reaped: while it is a
  // zombie its id, and so its process group's id, cannot be handed to a new
  // process, so the group kill reaches only what the child left running
  // (background processes that would outlive the run, often holding the
  // pipes open); then the child is reaped.
  void try_reap() {
    if (exited_) return;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid != pid_) {
      return;
    }
    ::kill(-pid_, SIGKILL);
    if (::waitpid(pid_, &status_, 0) == pid_) exited_ = true;
  }

  void look_at_deadline_and_requester(Clock::time_point now) {
    if (!killed_ && !exited_ && now >= deadline_) {
      outcome_.timed_out = true;
      kill_at(now);
    }
    if (looking_at_requester() && now >= next_look_) {
      next_look_ = now + kLookAtRequesterEvery;
      if (run_for_->ended()) {
        // Nobody waits for what it makes: it ends now, and so does the wait
        // for anything still holding its pipes.
        outcome_.abandoned = true;
        if (!exited_) kill_at(now);
      }
    }
  }

  // After the process ended its group is killed, so only a process that
  // left the group can still hold the pipes: it has the time left to the
  // deadline (or the reap grace after a kill) to let go.
  [[nodiscard]] Clock::time_point wait_limit(Clock::time_point now) const {
    // Do not wait on orphans past the deadline, or for nobody.
    if (exited_ && (now >= deadline_ || outcome_.abandoned)) return now;
    return killed_ ? killed_at_ + kReapGrace : deadline_;
  }

  // Waits until `limit` (or the next look at the requester) for output or
  // the child's end, and takes what came; false when the wait itself failed.
  [[nodiscard]] bool read_or_reap(Clock::time_point now, Clock::time_point limit) {
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
    if (looking_at_requester()) {
      wait = std::min<long long>(wait, std::chrono::duration_cast<std::chrono::milliseconds>(next_look_ - now).count());
    }
    pollfd fds[3];
    int count = 0;
    int out_index = -1, err_index = -1, pid_index = -1;
    if (out_open_) { out_index = count; fds[count++] = {pipes_.out_read.get(), POLLIN, 0}; }
    if (err_open_) { err_index = count; fds[count++] = {pipes_.err_read.get(), POLLIN, 0}; }
    if (!exited_ && pidfd_.get() >= 0) { pid_index = count; fds[count++] = {pidfd_.get(), POLLIN, 0}; }
    // Without a pidfd the child is polled for every 50 ms.
    int timeout_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(wait, pidfd_.get() >= 0 ? wait : 50)));
    int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0) {
      read_ready(fds, out_index, pipes_.out_read, out_open_, outcome_.stdout_text);
      read_ready(fds, err_index, pipes_.err_read, err_open_, outcome_.stderr_text);
    }
    if (pid_index < 0 || (ready > 0 && fds[pid_index].revents != 0)) try_reap();
    if (!exited_ && pidfd_.get() < 0) try_reap();
    return true;
  }

  void read_ready(const pollfd* fds, int index, Fd& fd, bool& open, std::string& to) {
    if (index < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    ssize_t got = ::read(fd.get(), buffer_, sizeof buffer_);
    if (got > 0) {
      append_capped(to, buffer_, static_cast<std::size_t>(got), spec_.output_limit, outcome_.output_truncated);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      open = false;
    }
  }

  // Whatever was written before the end is still in the pipes: keep it.
  void keep_what_is_in_the_pipes() {
    for (auto* pipe : {&pipes_.out_read, &pipes_.err_read}) {
      std::string& to = pipe == &pipes_.out_read ? outcome_.stdout_text : outcome_.stderr_text;
      bool open = pipe == &pipes_.out_read ? out_open_ : err_open_;
      if (!open) continue;
      ::fcntl(pipe->get(), F_SETFL, ::fcntl(pipe->get(), F_GETFL) | O_NONBLOCK);
      ssize_t got;
      while ((got = ::read(pipe->get(), buffer_, sizeof buffer_)) > 0) {
        append_capped(to, buffer_, static_cast<std::size_t>(got), spec_.output_limit, outcome_.output_truncated);
      }
    }
  }

  void reap_after_kill() {
    kill_group();
    // Bounded: a process killed with SIGKILL is reaped at once in practice.
    const auto reap_deadline = Clock::now() + kReapGrace;
    while (!exited_ && Clock::now() < reap_deadline) {
      try_reap();
      if (!exited_) ::usleep(10'000);
    }
  }

  ProcessOutcome finish() {
    outcome_.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
    if (exited_) {
      if (WIFEXITED(status_)) outcome_.exit_code = WEXITSTATUS(status_);
      if (WIFSIGNALED(status_)) outcome_.signal = WTERMSIG(status_);
    } else {
      outcome_.signal = SIGKILL;
    }
    if (outcome_.abandoned && run_for_->raise) run_for_->raise();
    return std::move(outcome_);
  }

  const ProcessSpec& spec_;
  ChildPipes pipes_;
  std::optional<RunFor> run_for_;
  Clock::time_point started_;
  Clock::time_point deadline_;
  pid_t pid_;
  Fd pidfd_;
  ProcessOutcome outcome_;
  bool exited_ = false;
  int status_ = 0;
  bool out_open_ = true;
  bool err_open_ = true;
  bool killed_ = false;
  Clock::time_point killed_at_;
  Clock::time_point next_look_;
  char buffer_[16384];
};

}  // namespace

ProcessOutcome run_process(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty() || spec.argv[0][0] != '/') {
    throw std::invalid_argument("run_process needs an absolute program path");
  }
  const ExecVectors exec = exec_vectors(spec);
  ChildPipes pipes = open_pipes();
  ChildPlan plan = plan_child(spec, exec, pipes);
  std::optional<RunFor> run_for = requester_of(spec);
  const auto started = Clock::now();
  const pid_t pid = start_child(plan);
  return ChildRun(spec, std::move(pipes), std::move(run_for), started, pid).watch();
}

void set_run_for_source(std::function<std::optional<RunFor>()> source) { run_for_source() = std::move(source); }

}  // namespace vesk::utils
