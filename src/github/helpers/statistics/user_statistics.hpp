#pragma once
// Contribution statistics of GitHub users over a period: per login, the
// commits, issues, pull requests and reviews the contribution collector
// finds, folded into totals, state counts and a per-repository breakdown.

#include "github/services/graphql/fragment_types.hpp"
#include "github/helpers/statistics/records.hpp"
#include "json/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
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
namespace vesk::host::runtime {
class Executor;
}

namespace vesk::github::statistics {

// The member logins of an organisation, in GitHub's listing order.
using MembersLookup = std::function<std::vector<std::string>(const std::string& organization)>;

struct StatisticsServices {
  http::Client& http;
  const credentials::AuthenticationScheme& auth_scheme;
  host::CacheService& cache;
  // Logins are computed side by side on this executor; null: one after the
  // other on the calling thread.
  host::runtime::Executor* executor = nullptr;
  MembersLookup members;
};

// Login (as GitHub writes it) to statistics, in the order the logins were
// named or listed; a login named twice keeps its first place.
using UserStatistics = std::vector<std::pair<std::string, UserContributionStats>>;

using Usernames = std::variant<std::string, std::vector<std::string>>;

// `since` and `until` go to the collector unchanged (a bare `until` date
// counts its whole day). Empty or absent `statistics`: all four kinds. Named
// logins are used as they are; without any, the organisation's members. With
// an organisation, contributions are limited to it. Throws BadRequestException
// (400) "Either username or organization must be provided" before any call;
// otherwise the collector's, the member lookup's and the organisation lookup's
// errors, with nothing partial answered.
[[nodiscard]] UserStatistics get_user_statistics(const StatisticsServices& services, const std::string& since,
                                                 const std::string& until,
                                                 const std::optional<std::vector<FragmentTypes>>& statistics,
                                                 const std::optional<std::string>& organization,
                                                 const std::optional<Usernames>& username);

// One kind's contribution list ({"repository", "total_count",
// "additional_data"} per repository) folded into its aggregate: one breakdown
// entry per list entry, counts as GitHub gives them, state counters from the
// items present. Exposed for tests.
[[nodiscard]] UserCommitContributionAggregate calculate_commit_aggregate(const json::Array& user_contributions);
[[nodiscard]] UserIssueContributionAggregate calculate_issue_aggregate(const json::Array& user_contributions);
[[nodiscard]] UserPullRequestContributionAggregate calculate_pull_request_aggregate(
    const json::Array& user_contributions);
[[nodiscard]] UserPullRequestReviewContributionAggregate calculate_pull_request_review_aggregate(
    const json::Array& user_contributions);

}  // namespace vesk::github::statistics
