// What starting a child costs the server: CPU of the whole server process per
// start of /bin/true through the process runner (started, waited for, its
// output read), from a small process (little memory, few threads:
// small_cpu_us) and from one that has written 1.5 GiB and started 64 more
// threads, as a busy server has (large_cpu_us). The peer is fork + exec + wait
// from the same process, the way children used to start: its cost grows with
// the memory (page tables copied at every fork, copy-on-write faults after
// it); x_ours is its large figure over the runner's. A second peer,
// posix_spawn bare, starts children the way the runner does and shows what of
// the growth with the process's size is the machine's own (a virtual machine
// with shadow page tables makes every start from a large process dearer,
// however it is made). The goal is a cost
// independent of the server's size (x_small, large over small, near 1) and at
// most 1 ms per start (limit_us).
//
// Once per case, a start from the large process is followed by a write to
// every page of its 1.5 GiB: faults_after counts the page faults that write
// took, which after a fork are one per page.

#include "utils/process.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kBallastBytes = 1536UL << 20;
constexpr int kThreads = 64;
constexpr double kLimitMicroseconds = 1000;

struct Usage {
  double cpu_us = 0;
  long faults = 0;
};

Usage usage_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(usage.ru_utime) + us(usage.ru_stime), usage.ru_minflt};
}

// The memory and threads of a busy server: written once (resident), threads
// parked as most of a server's are at any moment.
class Ballast {
 public:
  Ballast() {
    memory_ = static_cast<char*>(::mmap(nullptr, kBallastBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (memory_ == MAP_FAILED) throw std::runtime_error("no memory for the ballast");
    std::memset(memory_, 1, kBallastBytes);
    for (int i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_; });
      });
    }
  }
  ~Ballast() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    ::munmap(memory_, kBallastBytes);
  }
  // The page faults of writing once to every page.
  long touch_all() {
    const long before = usage_now().faults;
    const long page = ::sysconf(_SC_PAGESIZE);
    for (std::size_t at = 0; at < kBallastBytes; at += static_cast<std::size_t>(page)) {
      memory_[at] = static_cast<char>(memory_[at] + 1);
    }
    return usage_now().faults - before;
  }

 private:
  char* memory_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void start_ours() {
  vesk::utils::ProcessSpec spec;
  spec.argv = {"/bin/true"};
  spec.environment = std::vector<std::string>{};
  spec.limits.memory_bytes = 1UL << 30;
  const auto outcome = vesk::utils::run_process(spec);
  if (outcome.exit_code != 0) throw std::runtime_error("/bin/true failed");
}

void start_by_fork() {
  char path[] = "/bin/true";
  char* argv[] = {path, nullptr};
  char* envp[] = {nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(path, argv, envp);
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || status != 0) throw std::runtime_error("fork peer failed");
}

// The C library's own start without a copy (the same kind of clone as the
// runner's), bare: no pipes, limits or deadline. What is left of its growth
// with the process's size is the machine's, not the runner's.
void start_by_posix_spawn() {
  char path[] = "/bin/true";
  char* argv[] = {path, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawn(&pid, path, nullptr, nullptr, argv, envp) != 0 || ::waitpid(pid, &status, 0) != pid ||
      status != 0) {
    throw std::runtime_error("posix_spawn peer failed");
  }
}

// Per-start CPU of each case from the rounds, for the ratios of the cases after it.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double cpu_per_start(void (*start)(), int starts) {
  const Usage before = usage_now();
  for (int i = 0; i < starts; ++i) start();
  return (usage_now().cpu_us - before.cpu_us) / starts;
}

double ours_large_us = 0;

// Rounds alternate between the small and the large process, so a machine that
// gets busier or quieter during the run weighs alike on both; each side's
// figure is the median of its rounds.
void run_case(benchmark::State& state, void (*start)(), int small_starts, int large_starts) {
  constexpr int kRounds = 3;
  std::vector<double> small, large;
  long faults_after = 0;
  for (auto _ : state) {
    start();  // warm: the runner's first start loads what it needs
    for (int round = 0; round < kRounds; ++round) {
      small.push_back(cpu_per_start(start, small_starts));
      Ballast ballast;
      start();
      large.push_back(cpu_per_start(start, large_starts));
      if (round == 0) {
        start();
        faults_after = ballast.touch_all();
      }
    }
  }
  const double small_us = median(small);
  const double large_us = median(large);
  state.counters["small_cpu_us"] = small_us;
  state.counters["large_cpu_us"] = large_us;
  state.counters["x_small"] = large_us / small_us;
  state.counters["limit_us"] = kLimitMicroseconds;
  state.counters["faults_after"] = static_cast<double>(faults_after);
  if (start == start_ours) {
    ours_large_us = large_us;
  } else if (ours_large_us > 0) {
    state.counters["x_ours"] = large_us / ours_large_us;
  }
}

void BM_ChildStart(benchmark::State& state) { run_case(state, start_ours, 200, 200); }
void BM_ChildStartPosixSpawnPeer(benchmark::State& state) { run_case(state, start_by_posix_spawn, 200, 200); }
void BM_ChildStartForkPeer(benchmark::State& state) { run_case(state, start_by_fork, 200, 20); }

// The peers run after the runner: their x_ours is to its figure.
BENCHMARK(BM_ChildStart)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChildStartPosixSpawnPeer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChildStartForkPeer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
