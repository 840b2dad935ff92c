#include "github/requests/issue.hpp"

#include "github/requests/commits.hpp"
#include "github/requests/common.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::requests {
namespace {

const char* const kWaitingDescription =
    "Waiting mode. If True, wait for completion and return actual data (sync mode). If False or None, process in "
    "background and return immediately (background mode).";

record::Type literal_texts(const std::vector<std::string>& texts) {
  json::Array values;
  for (const auto& text : texts) values.emplace_back(text);
  return record::Type::optional(record::Type::literal(std::move(values)));
}

}  // namespace

const record::RecordType& CreateIssueRequest::record_type() {
  using R = CreateIssueRequest;
  static const auto type =
      record::Record<R>("CreateIssueRequest")
          .description("Request model for creating an issue.")
          .base<BasicRepositoryRequest>()
          .field(&R::title, "title", {.description = "The title of the issue."})
          .field(&R::body, "body", defaults_to_null("The contents of the issue."))
          .field(&R::assignees, "assignees",
                 defaults_to_null("Logins for users to assign to this issue. Note: Only users with push access can set assignees."))
          .field(&R::milestone, "milestone",
                 defaults_to_null(
                     "The number of the milestone to associate this issue with. Note: Only users with push access "
                     "can set the milestone."))
          .field(&R::labels, "labels",
                 defaults_to_null(
                     "Labels to associate with this issue. Note: Only users with push access can set labels."))
          .build();
  return *type;
}

const record::RecordType& GQLListIssuesRequest::record_type() {
  using R = GQLListIssuesRequest;
  static const auto type =
      record::Record<R>("GQLListIssuesRequest")
          .description("Request model for listing issues.")
          .base<BasicRepositoryRequest>()
          .field(&R::per_page, "per_page", per_page_options())
          .field(&R::cursor, "cursor", cursor_options())
          .field(&R::from_last, "from_last", from_last_options())
          .field(&R::order_by, "order_by", defaults_to_null("Sorts the results by the given field."))
          .field(&R::direction, "direction", defaults_to_null("The direction in which to order the results by."))
          .field(&R::filter_by, "filter_by", defaults_to_null("Filters the results of issues."))
          .build();
  return *type;
}

const record::RecordType& GetIssueRequest::record_type() {
  using R = GetIssueRequest;
  static const auto type = record::Record<R>("GetIssueRequest")
                               .description("Request model for getting an issue.")
                               .base<BasicRepositoryRequest>()
                               .field(&R::issue_number, "issue_number",
                                      {.description = "The number that identifies the issue."})
                               .build();
  return *type;
}

const record::RecordType& GetIssueCommentsRequest::record_type() {
  using R = GetIssueCommentsRequest;
  static const auto type =
      record::Record<R>("GetIssueCommentsRequest")
          .description("Request model for getting an issue.")
          .base<GetIssueRequest>()
          .field(&R::force_new, "force_new",
                 {.default_value = false,
                  .description = "If true, forces a new request to the GitHub API and update the cached data."})
          .field(&R::created_at_from, "created_at_from",
                 defaults_to_null(
                     "Filter comments created at or after this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)."))
          .field(&R::created_at_to, "created_at_to",
                 defaults_to_null(
                     "Filter comments created at or before this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)."))
          .field(&R::updated_at_from, "updated_at_from",
                 defaults_to_null(
                     "Filter comments updated at or after this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)."))
          .field(&R::updated_at_to, "updated_at_to",
                 defaults_to_null(
                     "Filter comments updated at or before this time (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)."))
          .field(&R::per_page, "per_page",
                 per_page_options(per_page_description("The number of results per page for the custom pagination")))
          .field(&R::page, "page", page_options("The page number for the custom pagination."))
          .field(&R::order_by, "order_by",
                 {.default_value = "created_at",
                  .description =
                      "Ordering options for issue comments returned from the connection. Default order by created_at"})
          .field(&R::direction, "direction",
                 {.default_value = "desc",
                  .description = "The direction to order the results by. Default direction is descending"})
          .validator(iso_8601_dates({"created_at_from", "created_at_to", "updated_at_from", "updated_at_to"}))
          .build();
  return *type;
}

const record::RecordType& AddIssueCommentRequest::record_type() {
  using R = AddIssueCommentRequest;
  static const auto type =
      record::Record<R>("AddIssueCommentRequest")
          .description("Request model for adding an issue comment.")
          .base<GetIssueRequest>()
          .field(&R::body, "body", {.description = "The body of the comment. Max string length 262144 characters."})
          .build();
  return *type;
}

const record::RecordType& SearchIssuesRequest::record_type() {
  using R = SearchIssuesRequest;
  static const auto type =
      record::Record<R>("SearchIssuesRequest")
          .description("Request model for searching issues.")
          .base<handler::BaseRequestModel>()
          .field(&R::repositories, "repositories", defaults_to_null(repositories_description()))
          .field(&R::state, "state", {.default_value = "all", .description = "The state of the issues to return."})
          .field(&R::creator, "creator", defaults_to_null("The user that created the issue."))
          .field(&R::fields, "fields", defaults_to_null("List of fields to include in the response."))
          .field(&R::summarize, "summarize",
                 {.default_value = false,
                  .description = "If True, the response will be summarized. This will limit the response to the first 5 issue."})
          .field(&R::sort, "sort", {.default_value = "updated", .description = "What to sort results by."})
          .field(&R::direction, "direction",
                 {.default_value = "desc", .description = "The direction to sort the results by."})
          .field(&R::labels, "labels",
                 defaults_to_null("A list of label names to filter by. Issues must match all provided labels."))
          .field(&R::assignee, "assignee", defaults_to_null("Filter issues by the assigned user."))
          .field(&R::milestone, "milestone", defaults_to_null("Filter issues by the milestone number."))
          .field(&R::since, "since", defaults_to_null("Only show results since this date. Format: YYYY-MM-DD"))
          .field(&R::until, "until", defaults_to_null("Only show results until this date. Format: YYYY-MM-DD"))
          .field(&R::callback_urls, "callback_urls",
                 callback_urls_options("List of callback URLs to notify when the search is completed. If 'callback_urls' is provided, "
                        "'waiting' will be set to False."))
          .field(&R::waiting, "waiting", defaults_to_null(kWaitingDescription))
          .validator(github_dates({"since", "until"}))
          .build();
  return *type;
}

const std::vector<std::string>& search_sort_options() {
  static const std::vector<std::string> options{
      "comments",        "reactions",     "reactions-+1",  "reactions--1", "reactions-smile", "reactions-thinking_face",
      "reactions-heart", "reactions-tada", "interactions", "created",      "updated"};
  return options;
}

const record::RecordType& GithubSearchIssuePrRequest::record_type() {
  using R = GithubSearchIssuePrRequest;
  static const auto type =
      record::Record<R>("GithubSearchIssuePrRequest")
          .description("Request model for github search issues and pull request.")
          .base<handler::BaseRequestModel>()
          .field(&R::query, "query",
                 {.description = "The Github advance search, support keyword AND and OR on the query. For full detail "
                                 "about the query, see "
                                 "https://docs.github.com/en/search-github/searching-on-github/"
                                 "searching-issues-and-pull-requests"})
          .field(&R::sort, "sort",
                 {.description =
                      "Sorts the results of your query by the number of comments, reactions, reactions-+1, "
                      "reactions--1, reactions-smile, reactions-thinking_face, reactions-heart, reactions-tada, or "
                      "interactions. You can also sort results by how recently the items were created or updated, "
                      "Default: best match",
                  .type = literal_texts(search_sort_options())})
          .field(&R::order, "order",
                 {.default_value = "desc",
                  .description = "Sorts the results of your query in ascending or descending order. Default: desc",
                  .type = literal_texts({"asc", "desc"})})
          .field(&R::page, "page", page_options("Page number"))
          .field(&R::per_page, "per_page", per_page_options(per_page_description("Number of results per page")))
          .build();
  return *type;
}

}  // namespace vesk::github::requests
