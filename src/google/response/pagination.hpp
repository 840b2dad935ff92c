#pragma once
// The meta of cursor-paged Google answers (not the framework's page/limit/
// total meta), and the one place that builds it from Google's page token, so
// every Google list route reports paging the same way.

#include "json/json.hpp"

#include <string>
#include <string_view>

namespace vesk::record {
class RecordType;
}

namespace vesk::google::response {

// Pagination metadata.
struct PaginationMeta {
  bool has_next = false;
  std::string forwards_cursor;

  static const record::RecordType& record_type();
};

// {"has_next", "forwards_cursor"} from the member `token_name` of a Google
// list answer: a missing or null token is no next page, an empty one is still
// a token (Google decides what it means).
[[nodiscard]] json::Object page_meta(const json::Value& answer, std::string_view token_name = "nextPageToken");

}  // namespace vesk::google::response
