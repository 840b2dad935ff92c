#include "host/runtime/executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace vesk::host::runtime {
namespace {

// Far deeper than any stack: the recursion below ends only by running out.
volatile std::size_t g_bottom = static_cast<std::size_t>(-1);

// Where a fault is made: a null the optimiser cannot see, or it would take a
// write through it for unreachable code and drop the job's completion too.
int* volatile g_nowhere = nullptr;

// Recursion that no optimiser can turn into a loop: each level keeps a buffer
// it reads after the call below returns.
[[gnu::noinline]] std::size_t descend(std::size_t level) {
  if (level == g_bottom) return 0;
  volatile char frame[512];
  std::memset(const_cast<char*>(frame), static_cast<int>(level), sizeof frame);
  return descend(level + 1) + frame[level % sizeof frame];
}

struct Overflowing {
  void operator()() const { (void)descend(0); }
};

[[noreturn]] void overflow_a_fiber() {
  Executor executor(1);
  executor.submit(Overflowing{}).get();
  std::_Exit(0);
}

// A fault that is not a fiber's stack running out.
[[noreturn]] void fault_elsewhere_on_a_fiber() {
  Executor executor(1);
  executor.submit([] { *static_cast<volatile int*>(g_nowhere) = 1; }).get();
  std::_Exit(0);
}

TEST(FiberStackGuard, AFiberThatRunsOutOfStackIsNamedBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The job's type names the code that queued it.
  EXPECT_EXIT(overflow_a_fiber(), ::testing::KilledBySignal(SIGSEGV),
              "the fiber with the stack at 0x[0-9a-f]+ \\([0-9]+ bytes\\) ran out of stack running job "
              ".*Overflowing.*; ending the process");
}

TEST(FiberStackGuard, OtherFaultsAreLeftToWhoeverHandledThemBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Killed (or reported by a sanitizer, which then exits), never said to be an overflow.
  EXPECT_EXIT(fault_elsewhere_on_a_fiber(),
              [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; },
              ::testing::Not(::testing::HasSubstr("ran out of stack")));
}

}  // namespace
}  // namespace vesk::host::runtime
