#pragma once
// What one GitHub user did in a period, repository by repository: commits
// authored, pull requests created and merged, issues created; and the
// repositories of that activity. The counting road of the contributor search.
//
// A count GitHub could not give fails the whole count: a repository whose
// pull-request or issue search failed is never reported as one without pull
// requests or issues. Only what GitHub itself answers for a repository without
// commits (empty: 409, gone: 404) counts as zero commits.

#include "github/utils/date_time.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}

namespace vesk::github::statistics {

// The status GitHub answers for the commit listing of an empty repository.
inline constexpr int HTTP_CONFLICT = 409;

// The period counted, both ends inclusive.
struct ActivityPeriod {
  // Instants compared with GitHub's times (a bare end date: its last moment).
  Micros since;
  Micros until;
  // The days of the search qualifiers, as the caller wrote them.
  std::string since_date;
  std::string until_date;

  // From ISO 8601 dates or date-times; a bare `until` date includes that whole
  // day. Throws BadRequestException (400) for text that is no date.
  [[nodiscard]] static ActivityPeriod from_text(const std::string& since, const std::string& until);
};

// Activity kind ("Commit", "PullRequest", "PullRequestMerged", "Issue") to
// count, in that order.
using ActivityCounts = std::vector<std::pair<std::string, std::int64_t>>;

struct ActivityCounter {
  http::Client& http;
  const credentials::AuthenticationScheme& credential;

  // The four counts over `repositories` (full names "owner/name").
  [[nodiscard]] ActivityCounts get_user_activity_counts(const std::string& username, const ActivityPeriod& period,
                                                        const std::vector<std::string>& repositories) const;
  // The repositories in which the user authored a commit or created a pull
  // request in the period, in the given order.
  [[nodiscard]] std::vector<std::string> get_active_repositories(const std::vector<std::string>& repositories,
                                                                 const std::string& username,
                                                                 const ActivityPeriod& period) const;

  // Commits by `username` in the period, from the listing's total (never
  // walked): 0 for an empty or missing repository.
  [[nodiscard]] std::int64_t get_commit_count(const std::string& repo_name, const std::string& username,
                                              const ActivityPeriod& period) const;
  // (created, merged) in the period: the user's pull requests, most recently
  // updated first, walked until one was last updated before the period. A
  // pull request counts as merged in the period wherever it was created.
  [[nodiscard]] std::pair<std::int64_t, std::int64_t> get_pr_metrics(const std::string& repo_name,
                                                                     const std::string& username,
                                                                     const ActivityPeriod& period) const;
  // Issues the user created in the period (whole days).
  [[nodiscard]] std::int64_t get_issue_count(const std::string& repo_name, const std::string& username,
                                             const ActivityPeriod& period) const;

  // Every result of an issue search ({"total_count", "items"}), all pages.
  [[nodiscard]] json::Object search_all(const std::string& query) const;
};

}  // namespace vesk::github::statistics
