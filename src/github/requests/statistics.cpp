#include "github/requests/statistics.hpp"

#include "github/requests/common.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::requests {

const record::RecordType& StatisticsRequest::record_type() {
  using R = StatisticsRequest;
  static const auto type =
      record::Record<R>("StatisticsRequest")
          .description("GitHub Statistics Request Model.")
          .base<handler::BaseRequestModel>()
          .field(&R::organization, "organization",
                 defaults_to_null(
                     "The GitHub organization to search for contributions of. If not provided, contributions for "
                     "all organizations are retrieved."))
          .field(&R::username, "username",
                 defaults_to_null("GitHub username or list of usernames to filter contributions by. If not provided, "
                        "contributions for all users of the organization are retrieved."))
          .field(&R::since, "since",
                 defaults_to_null(
                     "Start date for contribution search in YYYY-MM-DD format. Defaults to 1 week ago from today."))
          .field(&R::until, "until",
                 defaults_to_null("End date for contribution search in YYYY-MM-DD format. Defaults to today's date."))
          .field(&R::statistics, "statistics",
                 {.default_value = json::Array{"commit", "issue", "pull_request", "pull_request_review"},
                  .description = "List of statistics to retrieve. By default, all statistics are retrieved."})
          .field(&R::exclude_breakdown, "exclude_breakdown",
                 {.default_value = false, .description = "Whether to exclude the breakdown of contributions by type"})
          .field(&R::exclude_detailed_breakdown, "exclude_detailed_breakdown",
                 {.default_value = true,
                  .description = "Whether to exclude the detailed breakdown of contributions by type. This omits PR "
                                 "numbers, Issue numbers, etc, leaving only the aggregate counts. True by default."})
          .build();
  return *type;
}

}  // namespace vesk::github::requests
