// The subprocess runner: deadlines hold even when a child lingers, output is
// capped, limits apply.

#include "utils/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace vesk::utils {
namespace {

using namespace std::chrono_literals;

ProcessSpec python(const std::string& code, std::chrono::milliseconds timeout = 10s) {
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

TEST(RunProcess, DeadlineHoldsWhenAGrandchildKeepsThePipesOpen) {
  auto started = std::chrono::steady_clock::now();
  auto outcome = run_process(python(
      "import subprocess, time\nsubprocess.Popen(['/usr/bin/sleep', '60'])\nprint('parent', flush=True)\ntime.sleep(60)",
      // Long enough for the interpreter to start and print on a busy machine; far
      // below the minute the grandchild keeps the pipes open.
      4s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.stdout_text, "parent\n");
}

// A program that exits normally leaves nothing running behind it: a background
// process it started (here holding the output pipe) is ended with the run, and
// the run neither waits for it nor loses what was written.
TEST(RunProcess, ABackgroundProcessEndsWithTheRun) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "/usr/bin/sleep 60 & echo $!; echo done >&2; exit 4"};
  spec.timeout = 20s;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = run_process(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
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
  const auto wait_until = std::chrono::steady_clock::now() + 5s;
  while (!ended() && std::chrono::steady_clock::now() < wait_until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ended());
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

TEST(RunProcess, RelativeProgramIsRefused) {
  ProcessSpec spec;
  spec.argv = {"python3", "-c", "1"};
  EXPECT_THROW((void)run_process(spec), std::invalid_argument);
}

}  // namespace
}  // namespace vesk::utils
