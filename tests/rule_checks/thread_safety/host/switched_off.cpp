// The analysis cannot be switched off unseen: a pragma that silences it, an annotation defined
// away, a function it is told to pass over that is not listed with its reason. Each is reported
// where it is written, whatever it hides after it.

#include "host/runtime/native_mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#include "host/quiet_state.hpp"

namespace vesk::host::runtime {

class Silenced {
 public:
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"  // expect: thread-safety
  void bump_unlocked() { ++count_; }
#pragma clang diagnostic pop
  _Pragma("GCC diagnostic ignored \"-Wthread-safety\"")  // expect: thread-safety
  _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Weverything\"")  // expect: thread-safety
  int read_unlocked() const { return count_; }
  _Pragma("clang diagnostic pop")

  // Told to pass over, and not listed with a reason.
  void reset() VESK_NO_THREAD_SAFETY_ANALYSIS { count_ = 0; }  // expect: thread-safety
  void clear() __attribute__((no_thread_safety_analysis)) { count_ = 0; }  // expect: thread-safety

 private:
  NativeMutex mutex_;
  int count_ VESK_GUARDED_BY(mutex_) = 0;
};

// An annotation defined away: what it marks is no longer checked.
#undef VESK_PT_GUARDED_BY  // expect: thread-safety
#define VESK_PT_GUARDED_BY(x)  // expect: thread-safety

}  // namespace vesk::host::runtime
