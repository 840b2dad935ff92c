#pragma once
// Helpers a place allowed to block hands out, declared here and defined in
// blocking_helpers.cpp: a caller in another unit sees only these declarations.
#include <functional>
#include <mutex>

namespace vesk::host::runtime {

void nap_briefly();
// Blocks only by calling nap_briefly.
void nap_twice();
// Hands out work that blocks when it is run.
std::function<void()> napper();
using Nap = void (*)();
Nap nap_pointer();

class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void wait_turn() = 0;
};
Waiter& sleepy_waiter();
// Starts a thread of its own that naps: the nap is that thread's, not the caller's.
void start_napping_thread();

template <class Lock>
void take(Lock& lock);
extern template void take<std::mutex>(std::mutex&);

}  // namespace vesk::host::runtime
