// Waits that hold other carriers: spins on an atomic, and a function-local
// static whose initializer waits while every other caller waits on its guard.
#include <atomic>
#include <string>
#include <thread>

#include "host/runtime/blocking.hpp"

namespace vesk::github {

std::atomic<bool> ready{false};
std::atomic<int> stage{0};

void spins() {
  while (!ready.load()) {  // expect: wait
  }
  while (stage != 2) std::this_thread::yield();  // expect: wait
  do {  // expect: wait
  } while (stage.load(std::memory_order_acquire) == 0);
  for (int tries = 0; tries < 3 && !ready; ++tries) stage.fetch_add(1);  // works while it loops: no spin
}

const std::string& settings() {
  static const std::string read = host::runtime::run_blocking([] { return std::string("x"); });  // expect: wait
  static const std::string built = std::string(3, 'x');  // built without a wait: callers held briefly
  return read.empty() ? built : read;
}

}  // namespace vesk::github
