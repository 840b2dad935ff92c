#include "host/runtime/permit.hpp"

#include <algorithm>

namespace vesk::host::runtime {

Permit::Permit(Permit&& other) noexcept
    : pool_(other.pool_), owner_(other.owner_), held_(other.held_), kind_(other.kind_) {
  other.held_ = 0;
}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    owner_ = other.owner_;
    held_ = other.held_;
    kind_ = other.kind_;
    other.held_ = 0;
  }
  return *this;
}

PermitRefusal Permit::try_grow(std::size_t amount) noexcept {
  if (pool_ == nullptr || amount == 0) return PermitRefusal::none;
  const PermitRefusal refusal = pool_->admit_growth(owner_, kind_, amount, held_ + amount);
  if (refusal == PermitRefusal::none) held_ += amount;
  return refusal;
}

void Permit::grow(std::size_t amount) {
  const PermitRefusal refusal = try_grow(amount);
  if (refusal != PermitRefusal::none) pool_->refuse(refusal);
}

void Permit::grow_admitted(std::size_t amount) noexcept {
  if (pool_ == nullptr) return;
  pool_->take(owner_, kind_, amount);
  held_ += amount;
}

void Permit::grow_to(std::size_t amount) {
  if (amount > held_) {
    grow(amount - held_);
  } else {
    shrink(held_ - amount);
  }
}

void Permit::shrink(std::size_t amount) noexcept {
  amount = std::min(amount, held_);
  if (pool_ != nullptr && amount > 0) pool_->give_back(owner_, kind_, amount);
  held_ -= amount;
}

void Permit::release() noexcept { shrink(held_); }

void Permit::move_to(MemoryOwner owner) noexcept {
  if (owner == owner_) return;
  if (pool_ != nullptr && held_ > 0) {
    pool_->give_back(owner_, kind_, held_);
    pool_->take(owner, kind_, held_);
  }
  owner_ = owner;
}

}  // namespace vesk::host::runtime
