#include "host/runtime/verified_owner.hpp"

#include "host/runtime/fiber.hpp"
#include "host/runtime/memory_budget.hpp"

namespace vesk::host::runtime {

namespace {

constexpr unsigned kUserShift = 32;
constexpr std::uint64_t kKnown = std::uint64_t{1} << 63U;
static_assert(MemoryBudget::kKeyBuckets + MemoryBudget::kAddressBuckets < (std::uint64_t{1} << kUserShift));
static_assert(MemoryBudget::kUserBuckets < (std::uint64_t{1} << (63U - kUserShift)));

std::uint64_t packed(MemoryOwner owner) noexcept {
  return kKnown | (static_cast<std::uint64_t>(owner.user) << kUserShift) | static_cast<std::uint64_t>(owner.key);
}

MemoryOwner unpacked(std::uint64_t value) noexcept {
  return {static_cast<std::size_t>(value & ((std::uint64_t{1} << kUserShift) - 1)),
          static_cast<std::size_t>((value & ~kKnown) >> kUserShift)};
}

// The address of the innermost VerifiedOwnerScope's pointer on this fiber (0: none).
FiberLocal& followed_on_fiber() {
  static FiberLocal local;
  return local;
}

const std::shared_ptr<const VerifiedOwner> kNone;

}  // namespace

void VerifiedOwner::verified(MemoryOwner owner) noexcept {
  std::uint64_t known = owner_.load(std::memory_order_acquire);
  for (;;) {
    if (known != 0) {
      const MemoryOwner before = unpacked(known);
      if (before.key == owner.key && before.user != 0 && owner.user == 0) return;
    }
    if (owner_.compare_exchange_weak(known, packed(owner), std::memory_order_acq_rel)) return;
  }
}

std::optional<MemoryOwner> VerifiedOwner::owner() const noexcept {
  const std::uint64_t known = owner_.load(std::memory_order_acquire);
  if (known == 0) return std::nullopt;
  return unpacked(known);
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
