#pragma once
// Wrappers the runtime could hand out: its own uses of the lock inside are
// allowed, a use of the wrapper anywhere else is not.
#include <mutex>

namespace vesk::host::runtime {

class Turnstile {
 public:
  void enter() { gate_.lock(); }
  void leave() { gate_.unlock(); }

 private:
  std::mutex gate_;
};

inline void hold(std::mutex& lock) { lock.lock(); }

inline thread_local int carrier_slot = 0;

}  // namespace vesk::host::runtime
