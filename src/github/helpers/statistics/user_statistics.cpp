#include "github/helpers/statistics/user_statistics.hpp"

#include "github/services/graphql/contributions.hpp"
#include "github/services/errors.hpp"
#include "github/helpers/organization.hpp"
#include "github/helpers/private_cache.hpp"
#include "github/services/rate_limit.hpp"
#include "github/settings.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"
#include "host/runtime/work_limits.hpp"

#include <algorithm>
#include <set>

namespace vesk::github::statistics {
namespace {

// A member the collector always writes; its absence is upstream data we
// cannot count (502), not a zero.
const json::Value& required(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) {
    throw GithubRequestError("A contribution entry lacks \"" + std::string(key) + "\"", 502);
  }
  return *value;
}

std::int64_t integer(const json::Object& object, std::string_view key) {
  const json::Value& value = required(object, key);
  if (!value.is_int64()) throw GithubRequestError("A contribution count \"" + std::string(key) + "\" is no integer", 502);
  return value.as_int64();
}

// The state texts compared exactly; a null counts as no match.
std::string_view text(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

const json::Object& entry_object(const json::Value& entry) {
  if (!entry.is_object()) throw GithubRequestError("A contribution entry is no object", 502);
  return entry.as_object();
}

// The items of an entry, empty when absent.
const json::Array& items_of(const json::Object& entry) {
  static const json::Array kNone;
  const auto* items = entry.if_contains("additional_data");
  return items != nullptr && items->is_array() ? items->as_array() : kNone;
}

template <class Aggregate, class Entry, class Fold>
Aggregate fold(const json::Array& contributions, Fold&& per_item) {
  Aggregate aggregate;
  for (const auto& value : contributions) {
    const json::Object& entry = entry_object(value);
    Entry repository;
    repository.repository = std::string(required(entry, "repository").as_string());
    repository.count = integer(entry, "total_count");
    for (const auto& item : items_of(entry)) per_item(entry_object(item), repository, aggregate);
    aggregate.total_contributions += repository.count;
    aggregate.breakdown.push_back(std::move(repository));
  }
  aggregate.total_repositories = static_cast<std::int64_t>(aggregate.breakdown.size());
  return aggregate;
}

std::vector<std::string> logins_of(const StatisticsServices& services, const std::optional<std::string>& organization,
                                   const std::optional<Usernames>& username) {
  std::vector<std::string> named;
  if (username) {
    if (const auto* one = std::get_if<std::string>(&*username)) {
      if (!one->empty()) named.push_back(*one);
    } else {
      named = std::get<std::vector<std::string>>(*username);
    }
  }
  const bool has_organization = organization && !organization->empty();
  if (named.empty() && !has_organization) {
    throw host::BadRequestException("Either username or organization must be provided");
  }
  if (named.empty()) {
    if (!services.members) throw std::logic_error("no organisation member lookup was given");
    named = services.members(*organization);
  }
  // A login named twice is computed once and keeps its first place.
  std::vector<std::string> logins;
  std::set<std::string> seen;
  for (auto& login : named) {
    if (seen.insert(login).second) logins.push_back(std::move(login));
  }
  // Each login is one GraphQL call or more, on a budget the token shares with
  // every other request: statistics of part of the logins would mislead.
  host::runtime::check_cap("logins", logins.size(), request_caps().max_logins,
                         "VESK_MAX_LOGINS_PER_REQUEST");
  return logins;
}

UserContributionStats statistics_of(const json::Object& contributions, const std::vector<FragmentTypes>& kinds) {
  UserContributionStats stats;
  const auto list = [&](FragmentTypes kind) -> const json::Array& {
    const auto name = describe_enum(kind).text(kind);
    const auto* value = contributions.if_contains(name);
    if (value == nullptr || !value->is_array()) {
      throw GithubRequestError("The contributions lack the kind \"" + std::string(name) + "\"", 502);
    }
    return value->as_array();
  };
  for (const FragmentTypes kind : kinds) {
    switch (kind) {
      case FragmentTypes::COMMIT:
        stats.commits_stats = calculate_commit_aggregate(list(kind));
        break;
      case FragmentTypes::ISSUE:
        stats.issues_stats = calculate_issue_aggregate(list(kind));
        break;
      case FragmentTypes::PULL_REQUEST:
        stats.prs_stats = calculate_pull_request_aggregate(list(kind));
        break;
      case FragmentTypes::PULL_REQUEST_REVIEW:
        stats.pr_reviews_stats = calculate_pull_request_review_aggregate(list(kind));
        break;
    }
  }
  return stats;
}

}  // namespace

UserCommitContributionAggregate calculate_commit_aggregate(const json::Array& user_contributions) {
  UserCommitContributionAggregate aggregate;
  for (const auto& value : user_contributions) {
    const json::Object& entry = entry_object(value);
    UserCommitContribution repository{std::string(required(entry, "repository").as_string()),
                                      integer(entry, "total_count")};
    aggregate.total_contributions += repository.count;
    aggregate.breakdown.push_back(std::move(repository));
  }
  aggregate.total_repositories = static_cast<std::int64_t>(aggregate.breakdown.size());
  return aggregate;
}

UserIssueContributionAggregate calculate_issue_aggregate(const json::Array& user_contributions) {
  return fold<UserIssueContributionAggregate, UserIssueContribution>(
      user_contributions, [](const json::Object& item, UserIssueContribution& repository,
                             UserIssueContributionAggregate& total) {
        const auto state = text(item, "state");
        if (state == "CLOSED") {
          ++repository.count_closed, ++total.total_closed_issues;
          // A closed issue without a reason counts as closed only.
          const auto reason = text(item, "state_reason");
          if (reason == "COMPLETED") {
            ++repository.count_completed, ++total.total_completed_issues;
          } else if (reason == "NOT_PLANNED") {
            ++repository.count_not_planned, ++total.total_not_planned_issues;
          } else if (reason == "DUPLICATED") {
            ++repository.count_duplicated, ++total.total_duplicated_issues;
          }
        } else if (state == "OPEN") {
          ++repository.count_open, ++total.total_open_issues;
        }
        repository.issue_numbers.push_back(integer(item, "number"));
      });
}

UserPullRequestContributionAggregate calculate_pull_request_aggregate(const json::Array& user_contributions) {
  return fold<UserPullRequestContributionAggregate, UserPullRequestContribution>(
      user_contributions, [](const json::Object& item, UserPullRequestContribution& repository,
                             UserPullRequestContributionAggregate& total) {
        const auto state = text(item, "state");
        if (state == "CLOSED") {
          ++repository.count_closed, ++total.total_closed_pull_requests;
        } else if (state == "OPEN") {
          ++repository.count_open, ++total.total_open_pull_requests;
        } else if (state == "MERGED") {
          ++repository.count_merged, ++total.total_merged_pull_requests;
        }
        repository.pull_request_numbers.push_back(integer(item, "number"));
      });
}

UserPullRequestReviewContributionAggregate calculate_pull_request_review_aggregate(
    const json::Array& user_contributions) {
  return fold<UserPullRequestReviewContributionAggregate, UserPullRequestReviewContribution>(
      user_contributions, [](const json::Object& item, UserPullRequestReviewContribution& repository,
                             UserPullRequestReviewContributionAggregate& total) {
        const auto state = text(item, "state");
        if (state == "DISMISSED") {
          ++repository.dismissed_reviews, ++total.total_dismissed_reviews;
        } else if (state == "PENDING") {
          ++repository.pending_reviews, ++total.total_pending_reviews;
        } else if (state == "APPROVED") {
          ++repository.approvals, ++total.total_approvals;
        } else if (state == "CHANGES_REQUESTED") {
          ++repository.rejections, ++total.total_rejections;
        }
        const std::int64_t comments = integer(item, "comments");
        repository.comments += comments;
        total.total_comments += comments;
        repository.pull_request_numbers.push_back(integer(item, "number"));
      });
}

UserStatistics get_user_statistics(const StatisticsServices& services, const std::string& since,
                                   const std::string& until,
                                   const std::optional<std::vector<FragmentTypes>>& statistics,
                                   const std::optional<std::string>& organization,
                                   const std::optional<Usernames>& username) {
  // A kind named twice is fetched and counted once: each repeat would add its
  // fragment to every login's query and its aggregate to every login's work.
  std::vector<FragmentTypes> kinds;
  for (const FragmentTypes kind : statistics && !statistics->empty() ? *statistics : all_fragment_types()) {
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  const std::vector<std::string> logins = logins_of(services, organization, username);
  std::optional<std::string> organization_id;
  if (organization && !organization->empty()) {
    organization_id =
        get_organization_node_id_from_name(services.http, services.auth_scheme, services.cache, *organization);
  }
  const auto one = [&](const std::string& login) {
    const json::Object contributions = get_user_contributions(services.http, services.auth_scheme, services.cache,
                                                              login, since, until, kinds, organization_id);
    return statistics_of(contributions, kinds);
  };
  std::vector<UserContributionStats> computed;
  if (services.executor != nullptr) {
    computed = host::runtime::fan_out(*services.executor, logins, one,
                                    {.credential = github_fan_out_key(token_digest(services.auth_scheme)),
                                     .retry_after = github_retry_after});
  } else {
    for (const auto& login : logins) computed.push_back(one(login));
  }
  UserStatistics answer;
  answer.reserve(logins.size());
  for (std::size_t i = 0; i < logins.size(); ++i) answer.emplace_back(logins[i], std::move(computed[i]));
  return answer;
}

}  // namespace vesk::github::statistics
