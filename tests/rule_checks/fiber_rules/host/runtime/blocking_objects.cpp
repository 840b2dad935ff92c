// The runtime may block here; the objects it hands out block wherever they are used.
#include "host/runtime/blocking_objects.hpp"

#include <chrono>
#include <thread>

#include "host/runtime/blocking.hpp"
#include "host/runtime/blocking_helpers.hpp"

namespace vesk::host::runtime {

SlowStart::SlowStart() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

Flusher::~Flusher() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

LazyCount::operator int() const {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

Gate::Gate() : held_(std::make_unique<std::mutex>()) {}
void Gate::lock() { held_->lock(); }
void Gate::unlock() { held_->unlock(); }

Gate& shared_gate() {
  static Gate gate;
  return gate;
}

const NapOps nap_ops{&nap_briefly};
const std::function<void()> stored_nap = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };

int answer_from_lane() {
  return run_blocking([] { return 1; });
}

}  // namespace vesk::host::runtime
