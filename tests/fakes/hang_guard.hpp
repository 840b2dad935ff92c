#pragma once
// How long a test waits for what must happen before it calls the wait hung.
// Only a fault reaches it: a busy machine slows the work down (a loaded core
// hands a thread a small part of its time), it never stops it, so the bound
// is minutes, never a pace the work has to keep. ctest's limit on an entry
// stays the last backstop.

#include <chrono>

namespace vesk::testing {

inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(5);

}  // namespace vesk::testing
