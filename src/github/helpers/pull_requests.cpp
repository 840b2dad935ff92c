#include "github/helpers/pull_requests.hpp"

#include "github/helpers/common.hpp"
#include "github/services/connect.hpp"

namespace vesk::github {

std::pair<json::Value, GithubPageMeta> get_pull_requests(http::Client& http,
                                                         const credentials::AuthenticationScheme& credential,
                                                         const std::string& owner, const std::string& repo,
                                                         const PullRequestListQuery& query) {
  const std::int64_t per_page = get_sanitized_per_page(query.per_page);
  const std::int64_t page = get_sanitized_page(query.page);
  RestRequest request{.path = "repos/" + path_segment(owner) + "/" + path_segment(repo) + "/pulls",
                      .params = {{"state", optional_text(query.state)},
                                 {"head", optional_text(query.head)},
                                 {"base", optional_text(query.base)},
                                 {"sort", optional_text(query.sort)},
                                 {"direction", optional_text(query.direction)},
                                 {"per_page", per_page},
                                 {"page", page}},
                      .accept = "application/vnd.github.full+json"};
  GithubAPIResponse answer = send_request_to_github(http, credential, request);
  const auto count = answer.data.is_array() ? static_cast<std::int64_t>(answer.data.get_array().size()) : 0;
  // The last page is only counted; GitHub's default representation serves.
  RestRequest last_page = request;
  last_page.accept = RestRequest{}.accept;
  GithubPageMeta meta = create_github_pagination_meta(http, credential, answer.pages, per_page, page, count, last_page);
  return {std::move(answer.data), std::move(meta)};
}

GithubAPIResponse get_pull_request(http::Client& http, const credentials::AuthenticationScheme& credential,
                                   const std::string& owner, const std::string& repo, std::int64_t pull_number) {
  return send_request_to_github(
      http, credential,
      {.path = "repos/" + path_segment(owner) + "/" + path_segment(repo) + "/pulls/" + std::to_string(pull_number)});
}

}  // namespace vesk::github
