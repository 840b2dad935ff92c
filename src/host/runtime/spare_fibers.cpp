#include "host/runtime/spare_fibers.hpp"

#include "host/runtime/fiber_carrier.hpp"

#include <algorithm>

namespace vesk::host::runtime::detail {

SpareFibers::~SpareFibers() {
  for (List& list : lists_) {
    for (Fiber* fiber : list.fibers) delete_fiber(fiber);
  }
}

std::size_t SpareFibers::own_list() noexcept {
  // Threads take the lists in turn as they first come, so the carriers and
  // lanes of one server each get their own.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kLists;
  return mine;
}

std::size_t SpareFibers::size() const noexcept {
  std::size_t total = 0;
  for (const List& list : lists_) total += list.count.load(std::memory_order_relaxed);
  return total;
}

Fiber* SpareFibers::take_from(List& list) {
  NativeLock lock(list.mutex);
  if (list.fibers.empty()) return nullptr;
  Fiber* fiber = list.fibers.back();
  list.fibers.pop_back();
  list.count.store(list.fibers.size(), std::memory_order_relaxed);
  return fiber;
}

Fiber* SpareFibers::take() {
  const std::size_t own = own_list();
  if (Fiber* fiber = take_from(lists_[own])) return fiber;
  // Fibers that waited end on a carrier and are kept in its list.
  for (std::size_t i = 1; i < kLists; ++i) {
    List& list = lists_[(own + i) % kLists];
    if (list.count.load(std::memory_order_relaxed) == 0) continue;
    if (Fiber* fiber = take_from(list)) return fiber;
  }
  return nullptr;
}

bool SpareFibers::keep(Fiber* fiber) {
  List& list = lists_[own_list()];
  NativeLock lock(list.mutex);
  // The lists are counted together only once this one holds its even share.
  if (list.fibers.size() >= most_ / kLists && size() >= most_) return false;
  list.fibers.push_back(fiber);
  list.count.store(list.fibers.size(), std::memory_order_relaxed);
  // Read first: a store from every carrier on every return would bounce the
  // line between cores the per-carrier lists are there to keep apart.
  if (!kept_since_release_.load(std::memory_order_relaxed)) kept_since_release_.store(true, std::memory_order_relaxed);
  return true;
}

void SpareFibers::release_stacks() {
  kept_since_release_.store(false);
  for (List& list : lists_) {
    std::vector<Fiber*> taken;
    {
      NativeLock lock(list.mutex);
      taken.swap(list.fibers);
      list.count.store(0, std::memory_order_relaxed);
    }
    for (Fiber* fiber : taken) release_stack(*fiber);
    NativeLock lock(list.mutex);
    list.fibers.insert(list.fibers.end(), taken.begin(), taken.end());
    list.count.store(list.fibers.size(), std::memory_order_relaxed);
  }
}

std::vector<Fiber*> SpareFibers::take_beyond(std::size_t kept, std::size_t most) {
  std::vector<Fiber*> taken;
  const std::size_t now = size();
  const std::size_t wanted = std::min(most, now > kept ? now - kept : 0);
  for (List& list : lists_) {
    NativeLock lock(list.mutex);
    while (!list.fibers.empty() && taken.size() < wanted) {
      taken.push_back(list.fibers.back());
      list.fibers.pop_back();
    }
    list.count.store(list.fibers.size(), std::memory_order_relaxed);
  }
  return taken;
}

}  // namespace vesk::host::runtime::detail
