#pragma once
// Whether long CPU work shares its carrier: the work runs on an executor of
// one carrier, and a probe queued there just before it starts can run only
// if the work gives that carrier up before it returns.

#include "host/runtime/executor.hpp"

#include <atomic>
#include <utility>

namespace vesk::testing {

// Whether the probe ran before `work` returned; `work` runs on a fiber.
template <class Work>
bool queued_work_ran_meanwhile(Work work) {
  host::runtime::Executor executor(1);
  std::atomic<bool> probe_ran{false};
  auto outcome = executor.submit([&] {
    auto probe = executor.submit([&] {
      probe_ran = true;
      return true;
    });
    work();
    const bool ran = probe_ran.load();
    (void)probe.get();
    return ran;
  });
  return outcome.get();
}

}  // namespace vesk::testing
