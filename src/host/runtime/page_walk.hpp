#pragma once
// One walk over the pages of a listing. A service that always offers another
// page must not hold a request (and its memory) forever: a walk reads at most
// VESK_MAX_PAGES_PER_WALK pages, and none once its caller has left. At the
// cap the walker either says its answer was cut or, where a partial answer
// would mislead (a total, a sort over everything), refuses naming the cap.
//
//   host::runtime::PageWalk walk;
//   while (more && walk.next_page()) { ...fetch one page... }
//   meta["truncated"] = walk.cut();

#include "host/errors.hpp"

#include <cstddef>
#include <string>

namespace vesk::host::runtime {

// 422: the listing is longer than the cap and a cut answer would mislead.
class PageCapReached : public VeskException {
 public:
  PageCapReached(const std::string& what, std::size_t max_pages);
};

class PageWalk {
 public:
  // The cap in force (VESK_MAX_PAGES_PER_WALK).
  PageWalk();
  explicit PageWalk(std::size_t max_pages) : max_pages_(max_pages) {}

  // Asked before reading each page. Throws CallerStopped when the caller has
  // left; false, marking the walk cut, when the cap is reached.
  [[nodiscard]] bool next_page();
  // As next_page, but throws PageCapReached naming `what` at the cap.
  void next_page_or_refuse(const std::string& what);

  [[nodiscard]] bool cut() const noexcept { return cut_; }
  [[nodiscard]] std::size_t pages_read() const noexcept { return pages_; }
  [[nodiscard]] std::size_t max_pages() const noexcept { return max_pages_; }

 private:
  std::size_t max_pages_;
  std::size_t pages_ = 0;
  bool cut_ = false;
};

}  // namespace vesk::host::runtime
