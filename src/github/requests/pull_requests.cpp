#include "github/requests/pull_requests.hpp"

#include "github/requests/commits.hpp"
#include "github/requests/common.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::requests {

const record::RecordType& SearchPullRequestsRequest::record_type() {
  using R = SearchPullRequestsRequest;
  static const auto type =
      record::Record<R>("SearchPullRequestsRequest")
          .description("Search Pull Requests Request.")
          .base<handler::BaseRequestModel>()
          .field(&R::repositories, "repositories", defaults_to_null(repositories_description()))
          .field(&R::merged, "merged", defaults_to_null("Filter pull requests that have been merged."))
          .field(&R::draft, "draft", defaults_to_null("Filter pull requests that are in draft state."))
          .field(&R::author, "author", defaults_to_null("Filter pull requests created by a specific user."))
          .field(&R::labels, "labels", defaults_to_null("Filter pull requests with specific labels."))
          .field(&R::state, "state", {.default_value = "all", .description = "Filter pull requests by state."})
          .field(&R::sort, "sort",
                 {.default_value = "created", .description = "Sorts the results of pull requests by the given field."})
          .field(&R::direction, "direction",
                 {.default_value = "asc", .description = "The direction in which to order the results by."})
          .field(&R::fields, "fields", defaults_to_null("The fields to return for each pull request."))
          .field(&R::summarize, "summarize",
                 {.default_value = false,
                  .description = "If True, the response will be summarized. This will limit the response to the first 5 "
                                 "pull requests."})
          .field(&R::since, "since", defaults_to_null("Only show results since this date. Format: YYYY-MM-DD"))
          .field(&R::until, "until", defaults_to_null("Only show results until this date. Format: YYYY-MM-DD"))
          .field(&R::callback_urls, "callback_urls",
                 callback_urls_options("List of callback URLs to notify when the search is completed. If 'callback_urls' is provided, "
                        "'waiting' will be set to False."))
          .field(&R::waiting, "waiting",
                 defaults_to_null(
                     "Waiting mode. If True, wait for completion and return actual data (sync mode). If False or "
                     "None, process in background and return immediately (background mode)."))
          .validator(github_dates({"since", "until"}))
          .build();
  return *type;
}

const record::RecordType& GetPullRequestRequest::record_type() {
  using R = GetPullRequestRequest;
  static const auto type = record::Record<R>("GetPullRequestRequest")
                               .description("Request model for getting a single pull request.")
                               .base<BasicRepositoryRequest>()
                               .field(&R::pull_number, "pull_number", {.description = "The number of the pull request."})
                               .build();
  return *type;
}

const record::RecordType& GQLListPullRequestsRequest::record_type() {
  using R = GQLListPullRequestsRequest;
  static const auto type =
      record::Record<R>("GQLListPullRequestsRequest")
          .description("Request model for listing pull requests.")
          .base<BasicRepositoryRequest>()
          .field(&R::order_by, "order_by", defaults_to_null("Sorts the results of issues by the given field."))
          .field(&R::direction, "direction", defaults_to_null("The direction in which to order the results by."))
          .field(&R::per_page, "per_page", per_page_options())
          .field(&R::states, "states",
                 defaults_to_null("The state of the pull requests to return. Can be one of OPEN, CLOSED, or MERGED."))
          .field(&R::labels, "labels", defaults_to_null("The labels to filter by."))
          .field(&R::head, "head", defaults_to_null("The head ref name to filter by."))
          .field(&R::base, "base", defaults_to_null("The base ref name to filter by."))
          .field(&R::cursor, "cursor", defaults_to_null("Returns the next page of issues."))
          .field(&R::from_last, "from_last", defaults_to_null("Used to paginate in reverse."))
          .build();
  return *type;
}

}  // namespace vesk::github::requests
