#include "github/requests/commits.hpp"

#include "github/requests/common.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::requests {
namespace {

constexpr const char* kSinceDescription =
    "Only show results since this date. This is a timestamp in ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ. Due to "
    "limitations of Git, timestamps must be between 1970-01-01 and 2099-12-31 (inclusive) or unexpected results may "
    "be returned.";
constexpr const char* kUntilDescription =
    "Only show results until this date. This is a timestamp in ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ. Due to "
    "limitations of Git, timestamps must be between 1970-01-01 and 2099-12-31 (inclusive) or unexpected results may "
    "be returned.";
constexpr const char* kAuthorDescription = "GitHub username or email address to use to filter by commit author.";

}  // namespace

const std::string& repositories_description() {
  static const std::string text =
      "List of repositories to search commits for. This support multiple format: 'OWNER/REPO' and 'REPO'. If using "
      "'REPO' format, the repository will be searched in the default organization ({DEFAULT_OWNER}). If None, all "
      "repositories in the default organization ({DEFAULT_OWNER}) will be searched.";
  return text;
}

const record::RecordType& GetCommitsRequest::record_type() {
  using R = GetCommitsRequest;
  static const auto type =
      record::Record<R>("GetCommitsRequest")
          .description("Request model for listing repository commits, based on the GitHub REST API.")
          .base<BasicRepositoryRequest>()
          .field(&R::sha, "sha",
                 defaults_to_null(
                     "SHA or branch to start listing commits from. Default: the repository\u2019s default branch."))
          .field(&R::path, "path", defaults_to_null("Only commits containing this file path will be returned."))
          .field(&R::author, "author", defaults_to_null(kAuthorDescription))
          .field(&R::committer, "committer",
                 defaults_to_null("GitHub username or email address to use to filter by commit committer."))
          .field(&R::per_page, "per_page", per_page_options())
          .field(&R::page, "page", page_options("The page number of the results to fetch."))
          .field(&R::since, "since", defaults_to_null(kSinceDescription))
          .field(&R::until, "until", defaults_to_null(kUntilDescription))
          .validator(iso_8601_dates({"since", "until"}))
          .build();
  return *type;
}

const record::RecordType& SearchCommitsRequest::record_type() {
  using R = SearchCommitsRequest;
  static const auto type =
      record::Record<R>("SearchCommitsRequest")
          .description("Request model for searching repository commits.")
          .base<handler::BaseRequestModel>()
          .field(&R::repositories, "repositories", defaults_to_null(repositories_description()))
          .field(&R::author, "author", defaults_to_null(kAuthorDescription))
          .field(&R::fields, "fields", defaults_to_null("List of fields to include in the response. If None, all fields will be included."))
          .field(&R::summarize, "summarize",
                 {.default_value = false,
                  .description = "If True, the response will be summarized. This will limit the response to the first 5 commits."})
          .field(&R::callback_urls, "callback_urls",
                 callback_urls_options("List of callback URLs to receive the response. After the task is completed, the response will "
                        "be sent to the callback URLs as a POST request. If 'callback_urls' is provided, 'waiting' will "
                        "be set to False."))
          .field(&R::since, "since", defaults_to_null(kSinceDescription))
          .field(&R::until, "until", defaults_to_null(kUntilDescription))
          .field(&R::waiting, "waiting",
                 defaults_to_null(
                     "Waiting mode. If True, wait for completion and return actual data (sync mode). If False or "
                     "None, process in background and return immediately (background mode)."))
          .validator(iso_8601_dates({"since", "until"}))
          .build();
  return *type;
}

}  // namespace vesk::github::requests
