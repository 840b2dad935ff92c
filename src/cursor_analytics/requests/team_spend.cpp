#include "cursor_analytics/requests/team_spend.hpp"

#include "record/typed_record.hpp"

namespace vesk::cursor_analytics::requests {

const record::RecordType& TeamSpendRequest::record_type() {
  using record::Type;
  static const auto type =
      record::Record<TeamSpendRequest>("TeamSpendRequest")
          .description("Request model for getting team spending data.")
          .base<handler::BaseRequestModel>()
          .field(&TeamSpendRequest::search_term, "search_term",
                 {.default_value = nullptr, .description = "Search within user names and emails"})
          .field(&TeamSpendRequest::sort_by, "sort_by",
                 {.default_value = nullptr,
                  .description = "Sort by amount, date, or user. Defaults to date",
                  .type = Type::optional(Type::literal({"amount", "date", "user"}))})
          .field(&TeamSpendRequest::sort_direction, "sort_direction",
                 {.default_value = nullptr,
                  .description = "Sort direction, either asc or desc. Defaults to desc",
                  .type = Type::optional(Type::literal({"asc", "desc"}))})
          .field(&TeamSpendRequest::page, "page",
                 {.default_value = nullptr, .description = "Page number (1-indexed). Defaults to 1"})
          .field(&TeamSpendRequest::page_size, "page_size",
                 {.default_value = nullptr, .description = "Number of results per page"})
          .build();
  return *type;
}

}  // namespace vesk::cursor_analytics::requests
