#pragma once
// The records contribution statistics are answered in: per-repository
// contributions of one kind, their aggregate over a user's period, a user's
// statistics (one aggregate per kind asked for), and the older one-user
// summary of the contributor search.

#include "github/utils/date_time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::github::statistics {

// The status GitHub answers for a user or repository that does not exist.
inline constexpr int HTTP_NOT_FOUND = 404;

struct UserCommitContribution {
  std::string repository;
  std::int64_t count = 0;
  static const record::RecordType& record_type();
};

struct UserIssueContribution {
  std::string repository;
  std::int64_t count = 0;
  std::int64_t count_open = 0;
  std::int64_t count_closed = 0;
  std::int64_t count_duplicated = 0;
  std::int64_t count_completed = 0;
  std::int64_t count_not_planned = 0;
  std::vector<std::int64_t> issue_numbers;
  static const record::RecordType& record_type();
};

// The state counters are listed merged, closed, open (the aggregate lists its
// totals open, closed, merged).
struct UserPullRequestContribution {
  std::string repository;
  std::int64_t count = 0;
  std::int64_t count_merged = 0;
  std::int64_t count_closed = 0;
  std::int64_t count_open = 0;
  std::vector<std::int64_t> pull_request_numbers;
  static const record::RecordType& record_type();
};

struct UserPullRequestReviewContribution {
  std::string repository;
  std::int64_t count = 0;
  std::int64_t comments = 0;
  std::int64_t approvals = 0;
  std::int64_t rejections = 0;
  std::int64_t dismissed_reviews = 0;
  std::int64_t pending_reviews = 0;
  std::vector<std::int64_t> pull_request_numbers;
  static const record::RecordType& record_type();
};

// Every aggregate starts with the totals and the breakdown of its kind.
template <class T>
struct UserContributionAggregate {
  std::int64_t total_contributions = 0;
  std::int64_t total_repositories = 0;
  std::vector<T> breakdown;
};

struct UserCommitContributionAggregate : UserContributionAggregate<UserCommitContribution> {
  static const record::RecordType& record_type();
};

struct UserIssueContributionAggregate : UserContributionAggregate<UserIssueContribution> {
  std::int64_t total_open_issues = 0;
  std::int64_t total_closed_issues = 0;
  std::int64_t total_duplicated_issues = 0;
  std::int64_t total_completed_issues = 0;
  std::int64_t total_not_planned_issues = 0;
  static const record::RecordType& record_type();
};

struct UserPullRequestContributionAggregate : UserContributionAggregate<UserPullRequestContribution> {
  std::int64_t total_open_pull_requests = 0;
  std::int64_t total_closed_pull_requests = 0;
  std::int64_t total_merged_pull_requests = 0;
  static const record::RecordType& record_type();
};

struct UserPullRequestReviewContributionAggregate : UserContributionAggregate<UserPullRequestReviewContribution> {
  std::int64_t total_comments = 0;
  std::int64_t total_approvals = 0;
  std::int64_t total_rejections = 0;
  std::int64_t total_dismissed_reviews = 0;
  std::int64_t total_pending_reviews = 0;
  static const record::RecordType& record_type();
};

// A kind not asked for stays absent (null).
struct UserContributionStats {
  std::optional<UserCommitContributionAggregate> commits_stats;
  std::optional<UserPullRequestContributionAggregate> prs_stats;
  std::optional<UserIssueContributionAggregate> issues_stats;
  std::optional<UserPullRequestReviewContributionAggregate> pr_reviews_stats;
  static const record::RecordType& record_type();
};

struct ContributionStats {
  std::string username;
  std::int64_t total_commits = 0;
  std::int64_t total_prs_created = 0;
  std::int64_t total_prs_merged = 0;
  std::int64_t total_issues_created = 0;
  std::vector<std::string> repositories;
  DateTime period_start;
  DateTime period_end;
  std::int64_t total_repositories = 0;
  std::optional<std::string> user_display_name;
  static const record::RecordType& record_type();
};

}  // namespace vesk::github::statistics
