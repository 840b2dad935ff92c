// The runtime may block here; what it hands out blocks wherever it is used.
#include "host/runtime/blocking_helpers.hpp"

#include <chrono>
#include <thread>

namespace vesk::host::runtime {

void nap_briefly() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

void nap_twice() {
  nap_briefly();
  nap_briefly();
}

std::function<void()> napper() {
  return [] { nap_briefly(); };
}

Nap nap_pointer() { return &nap_briefly; }

namespace {
class SleepyWaiter final : public Waiter {
 public:
  void wait_turn() override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};
}  // namespace

Waiter& sleepy_waiter() {
  static SleepyWaiter waiter;
  return waiter;
}

void start_napping_thread() {
  std::thread([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }).detach();
}

template <class Lock>
void take(Lock& lock) {
  lock.lock();
}
template void take<std::mutex>(std::mutex&);

}  // namespace vesk::host::runtime
