#pragma once
// Issues of one repository over REST: create, read, list, comment, and the
// comment listing that filters, sorts and pages locally from a short-lived
// per-caller cache of all of an issue's comments.

#include "github/responses/issue.hpp"
#include "github/responses/response.hpp"
#include "github/helpers/common.hpp"
#include "github/helpers/search_fields.hpp"
#include "github/helpers/pagination.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class CacheService;
}

namespace vesk::github {

inline constexpr std::string_view GITHUB_ISSUE_COMMENT_CACHE_KEY = "github::issue_comment";
inline constexpr std::chrono::seconds GITHUB_ISSUE_COMMENT_CACHE_TTL{300};

// Members left absent are not sent; empty texts and lists are.
struct NewIssue {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::int64_t> milestone;
};

[[nodiscard]] Issue create_issue(http::Client& http, const credentials::AuthenticationScheme& credential,
                                 const std::string& owner, const std::string& repo, const NewIssue& issue);

// GitHub's answer for one issue; its data carries the numeric "id".
[[nodiscard]] GithubAPIResponse get_issue(http::Client& http, const credentials::AuthenticationScheme& credential,
                                          const std::string& owner, const std::string& repo,
                                          std::int64_t issue_number);

// Filters passed to GitHub unchecked; absent ones are left out.
struct IssueListQuery {
  std::optional<std::string> milestone;
  std::optional<IssueState> state;
  std::optional<std::string> assignee;
  std::optional<std::string> creator;
  std::optional<std::string> mentioned;
  std::optional<std::string> labels;  // one text, comma-separated names
  std::optional<std::string> sort;
  std::optional<std::string> direction;
  std::optional<std::string> since;
  std::optional<std::int64_t> per_page;
  std::optional<std::int64_t> page;
};

[[nodiscard]] std::pair<std::vector<Issue>, GithubPageMeta> get_issues(http::Client& http,
                                                                       const credentials::AuthenticationScheme& credential,
                                                                       const std::string& owner,
                                                                       const std::string& repo,
                                                                       const IssueListQuery& query = {});

// Posts the comment: every backslash followed by "n" in `body` becomes a line
// break first. Answers GitHub's comment object. With a cache, the issue's
// cached comment lists are dropped for every caller, so the new comment shows
// in the next listing.
[[nodiscard]] json::Value add_issue_comment(http::Client& http, const credentials::AuthenticationScheme& credential,
                                            const std::string& owner, const std::string& repo,
                                            std::int64_t issue_number, const std::string& body,
                                            host::CacheService* cache = nullptr);

// The text GitHub receives for a comment body.
[[nodiscard]] std::string comment_text(std::string_view body);

struct IssueCommentsQuery {
  bool force_new = false;
  // ISO 8601 dates or date-times, compared as instants with each comment's
  // time; a bare date as an upper bound includes that whole day. Empty or
  // absent: no bound.
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  std::optional<std::int64_t> per_page;  // clamped to 1..100, default 30
  std::optional<std::int64_t> page;      // at least 1, default 1
  std::optional<IssueCommentOrderField> order_by;  // default created_at
  std::optional<Direction> direction;              // default desc
};

// One page of the issue's comments, each as GitHub sent it, and the page meta
// {"page", "limit", "total", "total_page", "has_next", "has_prev"}. All
// comments are fetched (100 a request) at most once per 300 s per caller and
// issue unless `force_new`; filters, order and paging work on that list.
// Throws host::BadRequestException for a bound that is no date.
[[nodiscard]] std::pair<json::Array, json::Object> get_issue_comments(http::Client& http,
                                                                      const credentials::AuthenticationScheme& credential,
                                                                      host::CacheService& cache,
                                                                      const std::string& owner,
                                                                      const std::string& repo,
                                                                      std::int64_t issue_number,
                                                                      const IssueCommentsQuery& query = {});

}  // namespace vesk::github
