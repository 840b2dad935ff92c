#pragma once
// The credential a plugin acts with for master-key callers, replaceable while
// serving (with_authentication_scheme): route functions read it at each call,
// so a replacement reaches the next request without rebuilding any route.
// `Credential` is const-qualified unless the credential changes as it is used
// (a token refreshed in place).

#include "host/runtime/mutex.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace vesk::common {

template <class Credential>
class DefaultCredential {
 public:
  explicit DefaultCredential(std::shared_ptr<Credential> initial = nullptr) : value_(std::move(initial)) {}

  void set(std::shared_ptr<Credential> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Null when none was given.
  [[nodiscard]] std::shared_ptr<Credential> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable host::runtime::ThreadMutex mutex_;
  std::shared_ptr<Credential> value_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::common
