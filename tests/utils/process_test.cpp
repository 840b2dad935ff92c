// The subprocess runner: deadlines hold even when a child lingers, output is
// capped, limits apply.

#include "fakes/hang_guard.hpp"
#include "utils/process.hpp"

#include "fakes/comes_true.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/resource.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace vesk::utils {
namespace {

using namespace std::chrono_literals;

ProcessSpec python(const std::string& code, std::chrono::milliseconds timeout = vesk::testing::kHangGuard) {
  ProcessSpec spec;
  spec.argv = {"/usr/bin/python3", "-c", code};
  spec.timeout = timeout;
  return spec;
}

TEST(RunProcess, ExitCodeOutputAndArgumentsUntouchedByAShell) {
  auto spec = python("import sys; print(sys.argv[1]); sys.exit(3)");
  spec.argv.push_back("$(touch /tmp/never); `x` 'q'");
  auto outcome = run_process(spec);
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_EQ(outcome.stdout_text, "$(touch /tmp/never); `x` 'q'\n");
  EXPECT_FALSE(outcome.timed_out);
}

// What the parent printed before its deadline is kept. The print has to come
// before the deadline, which a busy machine can delay past any fixed one: the
// parent notes on stderr, just after the print, that it got that far, and a
// run without that note is made again with twice the deadline.
TEST(RunProcess, DeadlineHoldsWhenAGrandchildKeepsThePipesOpen) {
  for (auto deadline = 1s; deadline <= 32s; deadline *= 2) {
    SCOPED_TRACE(deadline.count());
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = run_process(
        python("import subprocess, sys, time\nsubprocess.Popen(['/usr/bin/sleep', '600'])\n"
               "print('parent', flush=True)\nprint('printed', file=sys.stderr, flush=True)\ntime.sleep(600)",
               deadline));
    // The grandchild keeps the pipes open for twice the hang guard: a run
    // that waited for it would show past the guard, however idle the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, deadline + vesk::testing::kHangGuard);
    EXPECT_TRUE(outcome.timed_out);
    if (outcome.stderr_text.find("printed") == std::string::npos) continue;
    EXPECT_EQ(outcome.stdout_text, "parent\n");
    return;
  }
  ADD_FAILURE() << "the parent never got to its print";
}

// A program that exits normally leaves nothing running behind it: a background
// process it started (here holding the output pipe) is ended with the run, and
// the run neither waits for it nor loses what was written.
TEST(RunProcess, ABackgroundProcessEndsWithTheRun) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "/usr/bin/sleep 600 & echo $!; echo done >&2; exit 4"};
  spec.timeout = 2 * vesk::testing::kHangGuard;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run_process(spec);
  // The background process keeps the pipe open for twice the hang guard: a
  // run that waited for it would show past the guard.
  EXPECT_LT(std::chrono::steady_clock::now() - started, vesk::testing::kHangGuard);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.exit_code, 4);
  EXPECT_EQ(outcome.signal, 0);
  EXPECT_EQ(outcome.stderr_text, "done\n");
  ASSERT_FALSE(outcome.stdout_text.empty());
  const pid_t background = std::stoi(outcome.stdout_text);
  // Killed: gone, or a zombie waiting for init to reap it. It has let go of
  // the pipe but may still be finishing its exit, so it gets a moment.
  const auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state_at = line.rfind(')') + 2;
    return state_at < line.size() && line[state_at] == 'Z';
  };
  EXPECT_TRUE(vesk::testing::comes_true(ended));
  if (!ended()) (void)::kill(background, SIGKILL);  // never leave it behind
}

TEST(RunProcess, OnlyTheNamedDescriptorsAreInherited) {
  char leaked_name[] = "/tmp/vesk-leaked-XXXXXX";
  char handed_name[] = "/tmp/vesk-handed-XXXXXX";
  int leaked = ::mkstemp(leaked_name);  // without close-on-exec, as careless libraries leave theirs
  int handed = ::mkostemp(handed_name, O_CLOEXEC);
  ASSERT_GE(leaked, 3);
  ASSERT_GE(handed, 3);
  auto spec = python("import os\nfor fd in os.listdir('/proc/self/fd'):\n"
                     "    try: print(os.readlink('/proc/self/fd/' + fd))\n"
                     "    except OSError: pass");
  spec.inherited_fds = {handed};
  auto outcome = run_process(spec);
  ::close(leaked);
  ::close(handed);
  ::unlink(leaked_name);
  ::unlink(handed_name);
  EXPECT_EQ(outcome.stdout_text.find(leaked_name), std::string::npos) << outcome.stdout_text;
  EXPECT_NE(outcome.stdout_text.find(handed_name), std::string::npos) << outcome.stdout_text;
}

TEST(RunProcess, AGivenEnvironmentReplacesTheServersOwn) {
  ::setenv("VESK_PROCESS_TEST_SECRET", "s3cret", 1);
  ProcessSpec spec;
  spec.argv = {"/usr/bin/env"};
  EXPECT_NE(run_process(spec).stdout_text.find("VESK_PROCESS_TEST_SECRET=s3cret\n"), std::string::npos);
  spec.environment = std::vector<std::string>{"ONLY=this"};
  EXPECT_EQ(run_process(spec).stdout_text, "ONLY=this\n");
  ::unsetenv("VESK_PROCESS_TEST_SECRET");
}

TEST(RunProcess, OutputBeyondTheLimitIsCutAndMarked) {
  auto spec = python("print('x' * 100000)");
  spec.output_limit = 1000;
  auto outcome = run_process(spec);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.stdout_text.size(), 1000u);
  EXPECT_TRUE(outcome.output_truncated);
}

TEST(RunProcess, FileSizeLimitStopsALargeWrite) {
  auto spec = python("import os, tempfile\nf = tempfile.TemporaryFile()\nf.write(b'x' * 2_000_000)\nf.flush()");
  spec.limits.file_size_bytes = 1'000'000;
  auto outcome = run_process(spec);
  EXPECT_NE(outcome.exit_code, 0);
}

// What the program finds when it starts: a session of its own, "/" as its
// working directory, the caller's signal mask (not the everything-blocked
// mask the start runs under) and every limit it was given.
TEST(RunProcess, TheProgramStartsInTheStateItWasGiven) {
  sigset_t usr2, old;
  ::sigemptyset(&usr2);
  ::sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old), 0);
  auto spec = python("import os\nprint(os.getsid(0) == os.getpid(), os.getcwd())\n"
                     "print(open('/proc/self/status').read())\nprint(open('/proc/self/limits').read())");
  // Below the machine's own process limit, which a container may not raise.
  rlimit processes{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &processes), 0);
  const unsigned long process_limit =
      processes.rlim_max == RLIM_INFINITY ? 100'000 : static_cast<unsigned long>(processes.rlim_max) - 1;
  spec.limits = {.memory_bytes = 3UL << 30, .cpu_seconds = 7, .processes = process_limit,
                 .file_size_bytes = 5'000'000, .open_files = 99};
  const auto outcome = run_process(spec);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_text;
  EXPECT_TRUE(outcome.stdout_text.starts_with("True /\n")) << outcome.stdout_text;
  EXPECT_NE(outcome.stdout_text.find("SigBlk:\t0000000000000800\n"), std::string::npos) << outcome.stdout_text;
  const struct {
    const char* name;
    std::string value;
  } limits[]{{"Max address space", std::to_string(3UL << 30)}, {"Max cpu time", "7"},
             {"Max processes", std::to_string(process_limit)}, {"Max file size", "5000000"},
             {"Max open files", "99"},                         {"Max core file size", "0"}};
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.name);
    const auto at = outcome.stdout_text.find(std::string(limit.name) + " ");
    ASSERT_NE(at, std::string::npos);
    std::istringstream line(outcome.stdout_text.substr(at + std::string_view(limit.name).size()));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, limit.value);
    EXPECT_EQ(hard, limit.value);
  }
}

// The child shares the server's memory until its exec: a change of user made
// there must stay the child's, and no thread of the server may follow it.
TEST(RunProcess, AChangedUserIsTheChildsAloneNotTheServers) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may change a child's user";
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread other([&] {
    std::unique_lock lock(mutex);
    done_cv.wait(lock, [&] { return done; });
  });
  ProcessSpec spec;
  spec.argv = {"/usr/bin/id", "-u"};
  spec.uid = 65534;
  spec.gid = 65534;
  const auto outcome = run_process(spec);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_cv.notify_all();
  other.join();
  EXPECT_EQ(outcome.stdout_text, "65534\n");
  EXPECT_EQ(::geteuid(), 0u);
  // Every thread of this process, the one left waiting included.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:") || line.starts_with("Gid:")) {
        EXPECT_EQ(line.substr(4), "\t0\t0\t0\t0") << task.path() << ": " << line;
      }
    }
  }
}

// Starts from many threads at once: each child runs its own program with its
// own arguments and output, none borrows another's.
TEST(RunProcess, StartsFromManyThreadsAtOnceStayApart) {
  constexpr int kThreads = 8;
  constexpr int kRuns = 20;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int run = 0; run < kRuns; ++run) {
        const std::string word = std::to_string(t) + "-" + std::to_string(run);
        ProcessSpec spec;
        spec.argv = {"/bin/echo", word};
        spec.environment = std::vector<std::string>{"WORD=" + word};
        const auto outcome = run_process(spec);
        if (outcome.exit_code != 0 || outcome.stdout_text != word + "\n") {
          failures[t].push_back(word + ": " + outcome.stdout_text + outcome.stderr_text);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& list : failures) EXPECT_TRUE(list.empty()) << list.front();
}

// Once the one a child runs for has ended, the child and what it started
// are killed long before the child's own limit, and the runner ends as the
// requester's `raise` says (or, when it does not throw, marks the outcome).
TEST(RunProcess, AChildEndsWithTheOneItRunsFor) {
  struct Ended {};
  for (const bool throws : {true, false}) {
    SCOPED_TRACE(throws ? "raise throws" : "raise returns");
    const auto marker = std::filesystem::temp_directory_path() / ("vesk-run-for-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    ProcessSpec spec;
    // The grandchild (in the background) writes the marker once both run.
    spec.argv = {"/bin/sh", "-c", "/usr/bin/sleep 120 & echo $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"; wait",
                 marker.string()};
    spec.timeout = 120s;
    bool raised = false;
    spec.run_for = RunFor{[&] { return std::filesystem::exists(marker); }, [&] {
                            raised = true;
                            if (throws) throw Ended{};
                          }};
    ProcessOutcome outcome;
    if (throws) {
      EXPECT_THROW(outcome = run_process(spec), Ended);
    } else {
      outcome = run_process(spec);
      EXPECT_TRUE(outcome.abandoned);
      EXPECT_FALSE(outcome.timed_out);
      EXPECT_EQ(outcome.signal, SIGKILL);
    }
    EXPECT_TRUE(raised);
    pid_t grandchild = 0;
    std::ifstream(marker) >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Killed with its group (left as a zombie until whoever adopted it reaps it).
    auto running = [grandchild] {
      std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto end = text.rfind(')');
      return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
    };
    EXPECT_TRUE(vesk::testing::comes_true([&] { return !running(); }, vesk::testing::kHangGuard))
        << "the background process outlived the run";
    std::filesystem::remove(marker);
  }
}

TEST(RunProcess, RelativeProgramIsRefused) {
  ProcessSpec spec;
  spec.argv = {"python3", "-c", "1"};
  EXPECT_THROW((void)run_process(spec), std::invalid_argument);
}

}  // namespace
}  // namespace vesk::utils
