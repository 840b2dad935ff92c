#pragma once
// Where one page of a cursor-paged GraphQL list stands.

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::github {

struct GithubApiCursorMeta {
  std::int64_t total = 0;
  std::int64_t total_page = 0;
  bool has_next = false;
  bool has_prev = false;
  std::optional<std::string> backwards_cursor;
  std::optional<std::string> forwards_cursor;

  static const record::RecordType& record_type();
};

}  // namespace vesk::github
