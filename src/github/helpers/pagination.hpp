#pragma once
// Where one page of a page-numbered GitHub REST listing stands. GitHub sends no
// total, so the last page is fetched once more to count its entries, unless
// the listing already stands on it.

#include "github/services/connect.hpp"
#include "handler/response/pagination_meta.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace vesk::github {

// {"page", "limit", "total", "total_page", "has_next", "has_prev"}: the shared
// page meta with the three members GitHub listings add.
struct GithubPageMeta : handler::PaginationMeta {
  std::int64_t total_page = 0;
  bool has_next = false;
  bool has_prev = false;

  static const record::RecordType& record_type();
  [[nodiscard]] json::Object to_json() const;
};

// `listing` is the request that produced the page (its path, parameters and
// method are reused for the last-page request, with "per_page" and "page"
// set). total = (last page - 1) * per_page + entries on the last page. A failed
// last-page request fails the whole listing: no estimate stands in for it.
[[nodiscard]] GithubPageMeta create_github_pagination_meta(http::Client& http,
                                                           const credentials::AuthenticationScheme& credential,
                                                           const json::Object& link_header_pages, std::int64_t per_page,
                                                           std::int64_t current_page,
                                                           std::int64_t current_page_total_data,
                                                           const RestRequest& listing);

// A page cut out of a list held here in full. Pages are compared as pages
// before one becomes an index: the page number is the caller's, unbounded,
// and any product with it could overflow into a wrong index.
//
// The page meta: "total_page" rounds up (0 for no items), "has_next" when
// items follow the page, "has_prev" from page 2 on.
[[nodiscard]] json::Object local_page_meta(std::int64_t page, std::int64_t per_page, std::int64_t total);
// The indexes [first, end) of page `page`; empty for a page outside the list.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> local_page_range(std::int64_t page, std::int64_t per_page,
                                                                     std::int64_t total);

}  // namespace vesk::github
