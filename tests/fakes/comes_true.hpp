#pragma once
// Waiting in a test for what other threads bring about: polled, with a
// deadline far beyond any real need, so a test that goes wrong fails rather
// than hangs.

#include "fakes/hang_guard.hpp"
#include "host/runtime/fiber.hpp"

#include <chrono>

namespace vesk::testing {

// Whether `done` holds within `within`, looking every `every`: a millisecond
// unless each look costs something (a statement, a request, a file read).
// Between looks a fiber (a route, a task, a fan-out item waiting in a test)
// is suspended, leaving its carrier to the work it waits for; a thread sleeps.
template <class Done>
bool comes_true(Done done, std::chrono::milliseconds within = kHangGuard,
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    host::runtime::sleep_for(every);
  }
  return true;
}

}  // namespace vesk::testing
