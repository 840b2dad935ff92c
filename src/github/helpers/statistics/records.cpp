#include "github/helpers/statistics/records.hpp"

#include "record/typed_record.hpp"

namespace vesk::github::statistics {
namespace {

using record::Record;

template <class A, class T>
Record<A> aggregate(const char* name, const char* description) {
  return std::move(Record<A>(name)
                       .description(description)
                       .field(&A::total_contributions, "total_contributions",
                              {.description = "Total number of contributions"})
                       .field(&A::total_repositories, "total_repositories",
                              {.description = "Total number of repositories"})
                       .field(&A::breakdown, "breakdown", {.description = "Breakdown of contributions"}));
}

}  // namespace

const record::RecordType& UserCommitContribution::record_type() {
  static const auto type = Record<UserCommitContribution>("UserCommitContribution")
                               .description("Model for user repository contribution.")
                               .field(&UserCommitContribution::repository, "repository", {.description = "Repository name"})
                               .field(&UserCommitContribution::count, "count", {.description = "Number of contributions"})
                               .build();
  return *type;
}

const record::RecordType& UserIssueContribution::record_type() {
  using C = UserIssueContribution;
  static const auto type =
      Record<C>("UserIssueContribution")
          .description("Model for user issue contribution.")
          .field(&C::repository, "repository", {.description = "Repository name"})
          .field(&C::count, "count", {.description = "Number of issues"})
          .field(&C::count_open, "count_open", {.description = "Number of open issues"})
          .field(&C::count_closed, "count_closed", {.description = "Number of closed issues"})
          .field(&C::count_duplicated, "count_duplicated", {.description = "Number of duplicated issues"})
          .field(&C::count_completed, "count_completed", {.description = "Number of completed issues"})
          .field(&C::count_not_planned, "count_not_planned", {.description = "Number of not planned issues"})
          .field(&C::issue_numbers, "issue_numbers", {.description = "List of issue numbers"})
          .build();
  return *type;
}

const record::RecordType& UserPullRequestContribution::record_type() {
  using C = UserPullRequestContribution;
  static const auto type =
      Record<C>("UserPullRequestContribution")
          .description("Model for user pull request contribution.")
          .field(&C::repository, "repository", {.description = "Repository name"})
          .field(&C::count, "count", {.description = "Number of pull requests"})
          .field(&C::count_merged, "count_merged", {.description = "Number of merged pull requests"})
          .field(&C::count_closed, "count_closed", {.description = "Number of closed pull requests"})
          .field(&C::count_open, "count_open", {.description = "Number of open pull requests"})
          .field(&C::pull_request_numbers, "pull_request_numbers", {.description = "List of pull request numbers"})
          .build();
  return *type;
}

const record::RecordType& UserPullRequestReviewContribution::record_type() {
  using C = UserPullRequestReviewContribution;
  static const auto type =
      Record<C>("UserPullRequestReviewContribution")
          .description("Model for user pull request review contribution.")
          .field(&C::repository, "repository", {.description = "Repository name"})
          .field(&C::count, "count", {.description = "Number of pull request reviews"})
          .field(&C::comments, "comments", {.description = "Number of comments"})
          .field(&C::approvals, "approvals", {.description = "Number of approvals"})
          .field(&C::rejections, "rejections", {.description = "Number of rejections"})
          .field(&C::dismissed_reviews, "dismissed_reviews", {.description = "Number of dismissed reviews"})
          .field(&C::pending_reviews, "pending_reviews", {.description = "Number of pending reviews"})
          .field(&C::pull_request_numbers, "pull_request_numbers", {.description = "List of pull request numbers"})
          .build();
  return *type;
}

const record::RecordType& UserCommitContributionAggregate::record_type() {
  static const auto type = aggregate<UserCommitContributionAggregate, UserCommitContribution>(
                               "UserCommitContributionAggregate", "Model for user commit contribution.")
                               .build();
  return *type;
}

const record::RecordType& UserIssueContributionAggregate::record_type() {
  using A = UserIssueContributionAggregate;
  static const auto type =
      aggregate<A, UserIssueContribution>("UserIssueContributionAggregate", "Model for user issue contribution.")
          .field(&A::total_open_issues, "total_open_issues", {.description = "Total number of open issues"})
          .field(&A::total_closed_issues, "total_closed_issues", {.description = "Total number of closed issues"})
          .field(&A::total_duplicated_issues, "total_duplicated_issues",
                 {.description = "Total number of duplicated issues"})
          .field(&A::total_completed_issues, "total_completed_issues",
                 {.description = "Total number of completed issues"})
          .field(&A::total_not_planned_issues, "total_not_planned_issues",
                 {.description = "Total number of not planned issues"})
          .build();
  return *type;
}

const record::RecordType& UserPullRequestContributionAggregate::record_type() {
  using A = UserPullRequestContributionAggregate;
  static const auto type =
      aggregate<A, UserPullRequestContribution>("UserPullRequestContributionAggregate",
                                                "Model for user pull request contribution.")
          .field(&A::total_open_pull_requests, "total_open_pull_requests",
                 {.description = "Total number of open pull requests"})
          .field(&A::total_closed_pull_requests, "total_closed_pull_requests",
                 {.description = "Total number of closed pull requests"})
          .field(&A::total_merged_pull_requests, "total_merged_pull_requests",
                 {.description = "Total number of merged pull requests"})
          .build();
  return *type;
}

const record::RecordType& UserPullRequestReviewContributionAggregate::record_type() {
  using A = UserPullRequestReviewContributionAggregate;
  static const auto type =
      aggregate<A, UserPullRequestReviewContribution>("UserPullRequestReviewContributionAggregate",
                                                      "Model for user pull request review contribution.")
          .field(&A::total_comments, "total_comments", {.description = "Total number of comments"})
          .field(&A::total_approvals, "total_approvals", {.description = "Total number of approvals"})
          .field(&A::total_rejections, "total_rejections", {.description = "Total number of rejections"})
          .field(&A::total_dismissed_reviews, "total_dismissed_reviews",
                 {.description = "Total number of dismissed reviews"})
          .field(&A::total_pending_reviews, "total_pending_reviews",
                 {.description = "Total number of pending reviews"})
          .build();
  return *type;
}

const record::RecordType& UserContributionStats::record_type() {
  using S = UserContributionStats;
  static const auto type =
      Record<S>("UserContributionStats")
          .description("New Model for contribution statistics.")
          .field(&S::commits_stats, "commits_stats",
                 {.default_value = nullptr, .description = "Commit statistics. None if not requested."})
          .field(&S::prs_stats, "prs_stats",
                 {.default_value = nullptr, .description = "Pull request statistics. None if not requested."})
          .field(&S::issues_stats, "issues_stats",
                 {.default_value = nullptr, .description = "Issue statistics. None if not requested."})
          .field(&S::pr_reviews_stats, "pr_reviews_stats",
                 {.default_value = nullptr, .description = "Pull request review statistics. None if not requested."})
          .build();
  return *type;
}

const record::RecordType& ContributionStats::record_type() {
  using S = ContributionStats;
  static const auto type =
      Record<S>("ContributionStats")
          .description(
              "Model for contribution statistics.\n\nNote: Not used anymore (except in `search_contributions`). See "
              "UserContributionStats")
          .field(&S::username, "username", {.description = "GitHub username"})
          .field(&S::total_commits, "total_commits", {.default_value = 0, .description = "Total number of commits"})
          .field(&S::total_prs_created, "total_prs_created", {.default_value = 0, .description = "Total PRs created"})
          .field(&S::total_prs_merged, "total_prs_merged", {.default_value = 0, .description = "Total PRs merged"})
          .field(&S::total_issues_created, "total_issues_created",
                 {.default_value = 0, .description = "Total issues created"})
          .field(&S::repositories, "repositories",
                 {.default_value = json::Array{}, .description = "List of repositories contributed to"})
          .field(&S::period_start, "period_start", timestamp_field({.description = "Start of the contribution period"}))
          .field(&S::period_end, "period_end", timestamp_field({.description = "End of the contribution period"}))
          .field(&S::total_repositories, "total_repositories",
                 {.default_value = 0, .description = "Total number of repositories contributed to"})
          .field(&S::user_display_name, "user_display_name",
                 {.default_value = nullptr, .description = "User's display name"})
          .build();
  return *type;
}

}  // namespace vesk::github::statistics
