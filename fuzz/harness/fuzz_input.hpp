#pragma once
// What a fuzz target defines: one input, handled as the server would handle
// such bytes. The harness (fiber_harness.cpp) runs it on a fiber with the
// stack a route gets. Expected refusals are caught inside; anything that
// escapes is reported as a fault.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

void fuzz_input(std::string_view data);

// Small inputs that stand for large ones, so nesting deep enough to matter on
// a fiber's stack is within the fuzzer's reach: each "\x1d" <count> <text>
// "\x1d" becomes `text` repeated (count + 1) * 64 times, count being one byte.
// The result is at most 1 MiB.
[[nodiscard]] std::string expand_repeats(std::string_view data);

// The first `count` pieces of `data` between `separator` bytes; the last keeps
// any separators left, and missing ones are empty.
[[nodiscard]] std::vector<std::string_view> pieces(std::string_view data, std::size_t count,
                                                   char separator = '\x1f');

// A property every input must keep; a broken one is named in the crash report.
#define FUZZ_CHECK(condition)                                      \
  do {                                                             \
    if (!(condition)) {                                            \
      std::fprintf(stderr, "property violated: %s\n", #condition); \
      std::abort();                                                \
    }                                                              \
  } while (false)
