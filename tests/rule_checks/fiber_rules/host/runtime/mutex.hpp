#pragma once
// Stands for the runtime's fiber-safe lock, which cmake/fiber_rules.allowed
// names as API: built from a standard mutex, usable anywhere.
#include <mutex>

namespace vesk::host::runtime {
class ThreadMutex {
 public:
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }

 private:
  std::mutex lock_;
};
}  // namespace vesk::host::runtime
