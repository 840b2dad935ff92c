#include "host/runtime/verified_owner.hpp"

#include <mutex>

namespace vesk::host::runtime {

void VerifiedOwner::verified(MemoryOwner owner) noexcept {
  const std::lock_guard lock(mutex_);
  const bool less_than_known = owner_ && owner_->key == owner.key && owner_->user != 0 && owner.user == 0;
  if (!less_than_known) owner_ = owner;
}

std::optional<MemoryOwner> VerifiedOwner::owner() const noexcept {
  const std::lock_guard lock(mutex_);
  return owner_;
}

}  // namespace vesk::host::runtime
