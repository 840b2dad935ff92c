#include "github_copilot_analytics/requests/seat_info.hpp"

#include "record/typed_record.hpp"

namespace vesk::github_copilot_analytics::requests {

const record::RecordType& SeatInfoRequest::record_type() {
  static const auto type =
      record::Record<SeatInfoRequest>("SeatInfoRequest")
          .description("Request model for getting Copilot seat information.")
          .base<handler::BaseRequestModel>()
          .field(&SeatInfoRequest::page, "page",
                 {.default_value = nullptr, .description = "Page number for pagination (optional)"})
          .field(&SeatInfoRequest::per_page, "per_page",
                 {.default_value = nullptr, .description = "Number of items per page (optional, default: 30)"})
          .build();
  return *type;
}

}  // namespace vesk::github_copilot_analytics::requests
