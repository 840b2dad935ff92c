#pragma once
// One walk over the pages of a listing. A service that always offers another
// page must not hold a request (and its memory) forever, and a real account's
// long listing must not be refused for its length alone. So a walk is bounded
// by what it holds:
// - A walk that keeps what it reads keeps at most VESK_MAX_ITEMS_PER_WALK
//   items (the walker reports them); past that its walker either says its
//   answer was cut or, where a partial answer would mislead (a total, a sort
//   over everything), refuses naming the cap.
// - A walk that only counts holds nothing per item, so it reads as many pages
//   as its caller's time allows (the request's deadline, or the task's), and
//   at most VESK_MAX_BYTES_PER_COUNTING_WALK bytes of answers in all.
// No walk reads a page once its caller has left or run out of time.
//
//   host::runtime::PageWalk walk;
//   while (more && walk.next_page()) { ...fetch one page...; walk.add_items(page.size()); }
//   meta["truncated"] = walk.cut();

#include "host/runtime/work_stopped.hpp"

#include <cstddef>
#include <string>

namespace vesk::host::runtime {

// The listing is longer than the walk may read, and a cut answer would
// mislead (StopReason::over_cap).
class PageCapReached : public WorkRefused {
 public:
  explicit PageCapReached(const std::string& message) : WorkRefused(message, StopReason::over_cap) {}
};

class PageWalk {
 public:
  // A walk keeping what it reads, under the cap in force (VESK_MAX_ITEMS_PER_WALK).
  PageWalk();
  explicit PageWalk(std::size_t max_items) : max_items_(max_items) {}
  // A walk that only counts, under the byte budget in force
  // (VESK_MAX_BYTES_PER_COUNTING_WALK).
  [[nodiscard]] static PageWalk counting();
  [[nodiscard]] static PageWalk counting(std::size_t max_bytes);

  // Asked before reading each page. Throws RequesterStopped when the caller has
  // left or its deadline passed; false, marking the walk cut, when the walk
  // holds its cap of items or has read its budget of bytes.
  [[nodiscard]] bool next_page();
  // As next_page, but throws PageCapReached naming `what` and the limit.
  void next_page_or_refuse(const std::string& what);

  // What the page just read brought: the items a keeping walk now holds more,
  // the bytes of the answer.
  void add_items(std::size_t count) noexcept { items_ += count; }
  void add_bytes(std::size_t count) noexcept { bytes_ += count; }

  [[nodiscard]] bool cut() const noexcept { return cut_; }
  [[nodiscard]] std::size_t pages_read() const noexcept { return pages_; }
  [[nodiscard]] std::size_t items() const noexcept { return items_; }

 private:
  PageWalk(bool counting, std::size_t max_items, std::size_t max_bytes)
      : counting_(counting), max_items_(max_items), max_bytes_(max_bytes) {}

  bool counting_ = false;
  std::size_t max_items_ = 0;
  std::size_t max_bytes_ = 0;
  std::size_t pages_ = 0;
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
  bool cut_ = false;
};

}  // namespace vesk::host::runtime
