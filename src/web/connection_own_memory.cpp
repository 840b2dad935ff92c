#include "web/connection_own_memory.hpp"

#include <mutex>

namespace vesk::web {

ConnectionOwnMemory::ConnectionOwnMemory(host::runtime::MemoryOwner owner) noexcept
    : held_(host::runtime::HeldFor::connection, owner) {
  held_.grow_admitted(kConnectionOwnBytes);
}

void ConnectionOwnMemory::count_under(host::runtime::MemoryOwner owner) noexcept {
  std::lock_guard lock(mutex_);
  held_.move_to(owner);
}

std::size_t ConnectionOwnMemory::give_back() noexcept {
  std::lock_guard lock(mutex_);
  const std::size_t bytes = held_.bytes();
  held_.release();
  return bytes;
}

}  // namespace vesk::web
