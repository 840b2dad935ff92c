#pragma once
// The body of POST "/get_seat_info".

#include "handler/model.hpp"

#include <cstdint>
#include <optional>

namespace vesk::record {
class RecordType;
}

namespace vesk::github_copilot_analytics::requests {

// Request model for getting Copilot seat information. An absent value stays
// out of the GitHub query, so GitHub's own paging applies (30 a page); no
// range is imposed here.
struct SeatInfoRequest : handler::BaseRequestModel {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;

  static const record::RecordType& record_type();
};

}  // namespace vesk::github_copilot_analytics::requests
