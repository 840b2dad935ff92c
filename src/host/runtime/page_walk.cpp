#include "host/runtime/page_walk.hpp"

#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_limits.hpp"

namespace vesk::host::runtime {

PageWalk::PageWalk() : max_items_(work_limits().max_items) {}

PageWalk PageWalk::counting() { return counting(work_limits().max_counted_bytes); }

PageWalk PageWalk::counting(std::size_t max_bytes) { return PageWalk(true, 0, max_bytes); }

bool PageWalk::next_page() {
  stop_if_requester_left();
  if (counting_ ? bytes_ >= max_bytes_ : items_ >= max_items_) {
    cut_ = true;
    return false;
  }
  ++pages_;
  return true;
}

void PageWalk::next_page_or_refuse(const std::string& what) {
  if (next_page()) return;
  if (counting_) {
    throw PageCapReached("The " + what + " is longer than the " + std::to_string(max_bytes_) +
                         " bytes one count may read (VESK_MAX_BYTES_PER_COUNTING_WALK); narrow the request");
  }
  throw PageCapReached("The " + what + " has more than " + std::to_string(max_items_) +
                       " items (VESK_MAX_ITEMS_PER_WALK); narrow the request");
}

}  // namespace vesk::host::runtime
