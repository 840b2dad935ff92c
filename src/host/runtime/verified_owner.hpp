#pragma once
// Whom the checks run for one request verified, for holding its answer: the
// client key a key check verified, then that key and its user once a check of
// the user's token verified the user too. The edge serving the request makes
// one and hands it on with the request (web::Request::verified_owner) and its
// headers; a check that verifies the caller tells it here, and opens a
// narrower scope for the work that follows, instead of changing the context
// where it stands; once the work has returned, the transport holds the
// answer against what it names. Shared by every copy of the request's
// headers, which fan-out items and lane jobs may hold: a lock guards it.

#include "host/runtime/mutex.hpp"
#include "host/runtime/permit.hpp"

#include <optional>

namespace vesk::host::runtime {

class VerifiedOwner {
 public:
  VerifiedOwner() = default;
  VerifiedOwner(const VerifiedOwner&) = delete;
  VerifiedOwner& operator=(const VerifiedOwner&) = delete;

  // A check verified `owner`: it stands from now on, unless a check verified
  // more of the same key before (its user), which a check of the key alone
  // does not take back.
  void verified(MemoryOwner owner) noexcept;
  // What the checks verified; nothing when none verified anyone.
  [[nodiscard]] std::optional<MemoryOwner> owner() const noexcept;

 private:
  mutable ThreadMutex mutex_;  // held only to read or write the owner
  std::optional<MemoryOwner> owner_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::host::runtime
