#pragma once
// Pull requests of one repository over REST: one page of the listing with its
// page meta, and one pull request by number.

#include "github/responses/response.hpp"
#include "github/helpers/pagination.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}

namespace vesk::github {

// Filters passed to GitHub unchecked; absent ones are left out of the query.
struct PullRequestListQuery {
  std::optional<std::string> state;  // "open", "closed", "all"
  std::optional<std::string> head;
  std::optional<std::string> base;
  std::optional<std::string> sort;       // "created", "updated", "popularity", "long-running"
  std::optional<std::string> direction;  // "asc", "desc"
  std::optional<std::int64_t> per_page;  // clamped to 1..100, default 30
  std::optional<std::int64_t> page;      // at least 1, default 1
};

// GitHub's pull-request objects in their "full" representation (bodies as
// text, HTML and raw), unchanged, and the page meta.
[[nodiscard]] std::pair<json::Value, GithubPageMeta> get_pull_requests(http::Client& http,
                                                                       const credentials::AuthenticationScheme& credential,
                                                                       const std::string& owner,
                                                                       const std::string& repo,
                                                                       const PullRequestListQuery& query = {});

// GitHub's answer for one pull request, status and Link pages included.
[[nodiscard]] GithubAPIResponse get_pull_request(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                 const std::string& owner, const std::string& repo,
                                                 std::int64_t pull_number);

}  // namespace vesk::github
