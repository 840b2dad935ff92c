#include "host/runtime/verified_owner.hpp"

#include "host/runtime/fiber.hpp"
#include "host/runtime/memory_budget.hpp"

#include <mutex>

namespace vesk::host::runtime {

namespace {

// Set in the key's half, above every key bucket, so a verified owner is
// never 0, which stands for none.
constexpr std::uintptr_t kKnown = std::uintptr_t{1} << 31U;
static_assert(MemoryBudget::kKeyBuckets + MemoryBudget::kAddressBuckets < kKnown);

// The address of the innermost VerifiedOwnerScope's pointer on this fiber (0: none).
FiberLocal& followed_on_fiber() {
  static FiberLocal local;
  return local;
}

const std::shared_ptr<const VerifiedOwner> kNone;

}  // namespace

void VerifiedOwner::verified(MemoryOwner owner) noexcept {
  std::uintptr_t known = owner_.load(std::memory_order_acquire);
  for (;;) {
    if (known != 0) {
      const MemoryOwner before = unpacked_owner(known & ~kKnown);
      if (before.key == owner.key && before.user != 0 && owner.user == 0) return;
    }
    if (owner_.compare_exchange_weak(known, packed_owner(owner) | kKnown, std::memory_order_acq_rel)) return;
  }
}

std::optional<MemoryOwner> VerifiedOwner::owner() const noexcept {
  const std::uintptr_t known = owner_.load(std::memory_order_acquire);
  if (known == 0) return std::nullopt;
  return unpacked_owner(known & ~kKnown);
}

void VerifiedOwner::keep_for_answer(Permit made) const {
  if (made.bytes() == 0) return;
  std::lock_guard lock(kept_mutex_);
  if (kept_.bytes() == 0) {
    kept_ = std::move(made);
    return;
  }
  // Counted on the kept permit before the made one lets go, so the count
  // never dips between them.
  kept_.grow_admitted(made.bytes());
  made.release();
}

Permit VerifiedOwner::kept_for_answer() const {
  std::lock_guard lock(kept_mutex_);
  return std::move(kept_);
}

void keep_for_answer(Permit made) {
  if (const auto& verified = verified_owner_here()) verified->keep_for_answer(std::move(made));
}

const std::shared_ptr<const VerifiedOwner>& verified_owner_here() noexcept {
  const std::uintptr_t at = followed_on_fiber().get();
  return at == 0 ? kNone : *reinterpret_cast<const std::shared_ptr<const VerifiedOwner>*>(at);
}

VerifiedOwnerScope::VerifiedOwnerScope(std::shared_ptr<const VerifiedOwner> verified) noexcept
    : verified_(std::move(verified)), previous_(followed_on_fiber().get()) {
  followed_on_fiber().set(verified_ ? reinterpret_cast<std::uintptr_t>(&verified_) : 0);
}

VerifiedOwnerScope::~VerifiedOwnerScope() { followed_on_fiber().set(previous_); }

}  // namespace vesk::host::runtime
