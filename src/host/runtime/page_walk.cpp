#include "host/runtime/page_walk.hpp"

#include "host/runtime/caller_scope.hpp"
#include "host/runtime/work_limits.hpp"

namespace vesk::host::runtime {

PageCapReached::PageCapReached(const std::string& what, std::size_t max_pages)
    : VeskException("The " + what + " has more than " + std::to_string(max_pages) +
                        " pages (VESK_MAX_PAGES_PER_WALK); narrow the request",
                    422) {}

PageWalk::PageWalk() : max_pages_(work_limits().max_pages) {}

bool PageWalk::next_page() {
  stop_if_caller_left();
  if (pages_ >= max_pages_) {
    cut_ = true;
    return false;
  }
  ++pages_;
  return true;
}

void PageWalk::next_page_or_refuse(const std::string& what) {
  if (!next_page()) throw PageCapReached(what, max_pages_);
}

}  // namespace vesk::host::runtime
