#pragma once
// Whom the checks run for one request verified: the client key a key check
// verified, then that key and its user once a check of the user's token
// verified the user too. The edge serving the request makes one and hands it
// on with the request (web::Request::verified_owner) and its headers, and
// opens the request's work in a context that follows it
// (WorkContext::following). A check that verifies the caller tells it here
// instead of changing the context where it stands: the work's bytes count
// against what it names from then on (current_memory_owner), and once the
// work has returned the transport holds the answer against it. Shared by
// every copy of the request's headers and context, which fan-out items and
// lane jobs may hold, so whom it names is one atomic word.
//
// It is also where the request's work leaves bytes it made for the answer
// (an SQL statement's rows) still counted: the transport takes them once it
// has counted the answer made of them, so between the two no other work is
// let in on bytes that still exist.

#include "host/runtime/mutex.hpp"
#include "host/runtime/permit.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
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

  // Keeps `made` counted until the answer is (what it holds joins what was
  // kept before). Const as whom the checks verified is not touched: the
  // work holds its request's owner read-only.
  void keep_for_answer(Permit made) const;
  // What was kept for the answer, which the caller then holds; the transport
  // lets it go once it has counted the answer itself.
  [[nodiscard]] Permit kept_for_answer() const;

 private:
  // packed_owner() of what the checks verified, marked as known; 0 while
  // nobody is verified.
  std::atomic<std::uintptr_t> owner_{0};
  mutable ThreadMutex kept_mutex_;
  mutable Permit kept_ VESK_GUARDED_BY(kept_mutex_);
};

// Keeps `made` counted for the answer of the request the work here follows;
// with none it is let go here, as it would have been.
void keep_for_answer(Permit made);

// The verified owner the context running here follows (null: none), which
// outweighs the context's own memory owner once a check has verified someone.
[[nodiscard]] const std::shared_ptr<const VerifiedOwner>& verified_owner_here() noexcept;

// Makes `verified` the one the work here follows until destroyed (then the
// previous one); WorkContext's scope opens it.
class VerifiedOwnerScope {
 public:
  explicit VerifiedOwnerScope(std::shared_ptr<const VerifiedOwner> verified) noexcept;
  ~VerifiedOwnerScope();
  VerifiedOwnerScope(const VerifiedOwnerScope&) = delete;
  VerifiedOwnerScope& operator=(const VerifiedOwnerScope&) = delete;

 private:
  std::shared_ptr<const VerifiedOwner> verified_;
  std::uintptr_t previous_;
};

}  // namespace vesk::host::runtime
