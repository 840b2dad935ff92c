#pragma once
// An alias declared where the runtime may use a standard mutex: the alias is
// allowed here, a use of it elsewhere is not.
#include <mutex>

namespace vesk::host::runtime {
using Lock = std::mutex;
inline std::mutex& shared_lock_of_runtime() {
  static std::mutex lock;
  return lock;
}
}  // namespace vesk::host::runtime
