#pragma once
// Statistics of one repository, which GitHub computes on demand (202 while it
// still counts), and the contributor listing.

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

// GitHub's answer and its status; data is null while GitHub still computes
// (202), so the route can answer that status and the caller ask again.
struct StatisticResult {
  json::Value data;
  int status = 200;
};

[[nodiscard]] StatisticResult get_all_contributor_commit_activity(http::Client& http,
                                                                  const credentials::AuthenticationScheme& credential,
                                                                  const std::string& owner, const std::string& repo);
[[nodiscard]] StatisticResult get_last_year_commit_activity(http::Client& http,
                                                            const credentials::AuthenticationScheme& credential,
                                                            const std::string& owner, const std::string& repo);
[[nodiscard]] StatisticResult get_weekly_commit_count(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                      const std::string& owner, const std::string& repo);

// One page of contributors as GitHub lists them, with page meta. `anon` is
// sent as given ("true" asks for anonymous contributors); absent leaves it out.
[[nodiscard]] std::pair<json::Value, GithubPageMeta> get_repository_contributors(
    http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
    const std::string& repo, std::optional<std::string> anon = std::nullopt,
    std::optional<std::int64_t> per_page = std::nullopt, std::optional<std::int64_t> page = std::nullopt);

}  // namespace vesk::github
