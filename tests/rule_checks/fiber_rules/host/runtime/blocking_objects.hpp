#pragma once
// Objects the runtime could hand out that block without a call being written: in their
// constructor, their destructor, a conversion, the lock() a lock holder calls, or code stored in
// a variable to be called later. The runtime may block inside them; a user elsewhere may not.
#include <functional>
#include <memory>
#include <mutex>

#include "host/runtime/blocking_helpers.hpp"

namespace vesk::host::runtime {

// Waits for its first reading when it is made.
class SlowStart {
 public:
  SlowStart();
};

// Flushes what it buffered when it goes out of scope.
class Flusher {
 public:
  ~Flusher();
};

// Reads its value when it is converted.
struct LazyCount {
  operator int() const;
};

// A lockable whose lock sits behind an owning pointer, so no member of it is a mutex.
class Gate {
 public:
  Gate();
  void lock();
  void unlock();

 private:
  std::unique_ptr<std::mutex> held_;
};
Gate& shared_gate();

// Blocking code kept in variables, called wherever they are read.
struct NapOps {
  void (*nap)();
};
extern const NapOps nap_ops;
extern const std::function<void()> stored_nap;
struct Pacer {
  std::function<void()> pace = nap_briefly;
};

// Waits for a lane: fine on a fiber, but not under a static's guard.
int answer_from_lane();

}  // namespace vesk::host::runtime
