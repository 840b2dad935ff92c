#pragma once
// The body of POST "/get_team_spend".

#include "handler/model.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::cursor_analytics::requests {

// Request model for getting team spending data. Every field may be left out,
// and then stays out of the Cursor API call, whose own defaults apply (sorted
// by date, descending, first page). `sort_by` is "amount", "date" or "user",
// `sort_direction` "asc" or "desc", letter case included; the page numbers
// have no range of their own.
struct TeamSpendRequest : handler::BaseRequestModel {
  std::optional<std::string> search_term;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_direction;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;

  static const record::RecordType& record_type();
};

}  // namespace vesk::cursor_analytics::requests
