#include "github/helpers/metrics.hpp"

#include "github/helpers/common.hpp"
#include "github/services/connect.hpp"

namespace vesk::github {
namespace {

constexpr int kStillComputing = 202;

StatisticResult statistic(http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
                          const std::string& repo, const char* name) {
  GithubAPIResponse answer = send_request_to_github(
      http, credential, {.path = "repos/" + path_segment(owner) + "/" + path_segment(repo) + "/stats/" + name});
  const int status = answer.status_code.value_or(200);
  if (status == kStillComputing) return {nullptr, kStillComputing};
  return {std::move(answer.data), status};
}

}  // namespace

StatisticResult get_all_contributor_commit_activity(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                    const std::string& owner, const std::string& repo) {
  return statistic(http, credential, owner, repo, "contributors");
}

StatisticResult get_last_year_commit_activity(http::Client& http, const credentials::AuthenticationScheme& credential,
                                              const std::string& owner, const std::string& repo) {
  return statistic(http, credential, owner, repo, "commit_activity");
}

StatisticResult get_weekly_commit_count(http::Client& http, const credentials::AuthenticationScheme& credential,
                                        const std::string& owner, const std::string& repo) {
  return statistic(http, credential, owner, repo, "participation");
}

std::pair<json::Value, GithubPageMeta> get_repository_contributors(http::Client& http,
                                                                   const credentials::AuthenticationScheme& credential,
                                                                   const std::string& owner,
                                                                   const std::string& repo,
                                                                   std::optional<std::string> anon,
                                                                   std::optional<std::int64_t> per_page_in,
                                                                   std::optional<std::int64_t> page_in) {
  const std::int64_t per_page = get_sanitized_per_page(per_page_in);
  const std::int64_t page = get_sanitized_page(page_in);
  const RestRequest request{
      .path = "repos/" + path_segment(owner) + "/" + path_segment(repo) + "/contributors",
      .params = {{"anon", optional_text(anon)}, {"per_page", per_page}, {"page", page}}};
  GithubAPIResponse answer = send_request_to_github(http, credential, request);
  // An empty repository has no contributors: GitHub answers 204 and no body,
  // which is an empty list, not a missing one.
  if (answer.data.is_null()) answer.data = json::Array{};
  const auto count = answer.data.is_array() ? static_cast<std::int64_t>(answer.data.get_array().size()) : 0;
  GithubPageMeta meta = create_github_pagination_meta(http, credential, answer.pages, per_page, page, count, request);
  return {std::move(answer.data), std::move(meta)};
}

}  // namespace vesk::github
