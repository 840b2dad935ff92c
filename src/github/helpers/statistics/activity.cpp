#include "github/helpers/statistics/activity.hpp"

#include "github/constants.hpp"
#include "github/helpers/common.hpp"
#include "github/services/connect.hpp"
#include "github/services/errors.hpp"
#include "github/helpers/statistics/records.hpp"
#include "github/utils/date_bounds.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "utils/iso8601.hpp"

#include <chrono>

namespace vesk::github::statistics {
namespace {

// GitHub's search pages hold at most this many results.
constexpr std::int64_t kSearchPageSize = 100;

std::shared_ptr<spdlog::logger> log() { return host::logger("root"); }

// "owner/name" as two encoded path segments.
std::string repository_path(const std::string& full_name) {
  const auto slash = full_name.find('/');
  if (slash == std::string::npos) throw host::BadRequestException("Not a repository full name: " + full_name);
  return "repos/" + path_segment(full_name.substr(0, slash)) + "/" + path_segment(full_name.substr(slash + 1));
}

// A GitHub time of a search result, as an instant; none when absent.
std::optional<Micros> instant_of(const json::Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().empty()) return std::nullopt;
  try {
    return parse_timestamp(value->as_string()).utc();
  } catch (const std::invalid_argument&) {
    throw GithubRequestError("GitHub answered a time that cannot be read", 502);
  }
}

GithubAPIResponse get(http::Client& http, const credentials::AuthenticationScheme& credential, std::string path,
                      QueryParams params) {
  RestRequest request;
  request.path = std::move(path);
  request.params = std::move(params);
  return send_request_to_github(http, credential, request);
}

bool in_period(const std::optional<Micros>& at, const ActivityPeriod& period) {
  return at && period.since <= *at && *at <= period.until;
}

}  // namespace

ActivityPeriod ActivityPeriod::from_text(const std::string& since, const std::string& until) {
  std::optional<Micros> from;
  std::optional<Micros> to;
  try {
    from = range_bound(since, RangeEnd::kFrom);
    to = range_bound(until, RangeEnd::kTo);
  } catch (const std::invalid_argument& error) {
    throw host::BadRequestException(std::string("since and until must be ISO 8601 dates: ") + error.what());
  }
  if (!from || !to) throw host::BadRequestException("since and until must be ISO 8601 dates");
  const auto day = [](const std::string& text) { return to_date_text(parse_timestamp(text)); };
  return {*from, *to, day(since), day(until)};
}

json::Object ActivityCounter::search_all(const std::string& query) const {
  json::Array items;
  std::int64_t total = 0;
  RestRequest request{.path = "search/issues", .params = {{"q", json::Value(query)}}};
  follow_pages(http, credential, std::move(request), kSearchPageSize, [&](const GithubAPIResponse& answer) {
    if (!answer.data.is_object()) throw GithubRequestError("GitHub answered a search without results", 502);
    const auto& body = answer.data.as_object();
    if (const auto* count = body.if_contains("total_count"); count != nullptr && count->is_int64()) {
      total = count->as_int64();
    }
    const auto* found = body.if_contains("items");
    if (found == nullptr || !found->is_array()) return std::size_t{0};
    for (const auto& item : found->as_array()) items.push_back(item);
    return found->as_array().size();
  });
  return {{"total_count", total}, {"items", std::move(items)}};
}

std::int64_t ActivityCounter::get_commit_count(const std::string& repo_name, const std::string& username,
                                               const ActivityPeriod& period) const {
  GithubAPIResponse answer;
  try {
    // One commit per page: the number of the last page is the total.
    answer = get(http, credential, repository_path(repo_name) + "/commits",
                 {{"author", json::Value(username)},
                  {"since", json::Value(utils::to_utc_text(std::chrono::floor<std::chrono::seconds>(period.since)))},
                  {"until", json::Value(utils::to_utc_text(std::chrono::floor<std::chrono::seconds>(period.until)))},
                  {"per_page", 1}});
  } catch (const GithubApiError& error) {
    if (error.github_status() == HTTP_CONFLICT &&
        error.response().body.find("Git Repository is empty") != std::string::npos) {
      log()->info("Repository {} is empty, skipping commits", repo_name);
      return 0;
    }
    if (error.github_status() == HTTP_NOT_FOUND) {
      log()->info("Repository {} not found, skipping commits", repo_name);
      return 0;
    }
    throw;
  }
  std::int64_t count = 0;
  if (const auto* last = answer.pages.if_contains("last"); last != nullptr && last->is_int64()) {
    count = last->as_int64();
  } else if (answer.data.is_array()) {
    count = static_cast<std::int64_t>(answer.data.as_array().size());
  }
  log()->info("Found {} commits in {} using totalCount", count, repo_name);
  return count;
}

std::pair<std::int64_t, std::int64_t> ActivityCounter::get_pr_metrics(const std::string& repo_name,
                                                                      const std::string& username,
                                                                      const ActivityPeriod& period) const {
  const std::string query = "repo:" + repo_name + " author:" + username + " is:pr sort:updated-desc";
  log()->info("PR metrics query: {}", query);
  const json::Object results = search_all(query);
  std::int64_t created = 0;
  std::int64_t merged = 0;
  for (const auto& value : results.at("items").as_array()) {
    if (!value.is_object()) continue;
    const auto& pr = value.as_object();
    if (in_period(instant_of(pr.if_contains("created_at")), period)) ++created;
    if (const auto* data = pr.if_contains("pull_request"); data != nullptr && data->is_object()) {
      if (in_period(instant_of(data->as_object().if_contains("merged_at")), period)) ++merged;
    }
    // Most recently updated first: the rest were last touched before the period.
    const auto updated = instant_of(pr.if_contains("updated_at"));
    if (updated && *updated < period.since) break;
  }
  log()->info("Found {} PRs created and {} PRs merged in {} for {}", created, merged, repo_name, username);
  return {created, merged};
}

std::int64_t ActivityCounter::get_issue_count(const std::string& repo_name, const std::string& username,
                                              const ActivityPeriod& period) const {
  const std::string query = "repo:" + repo_name + " author:" + username + " is:issue created:>=" + period.since_date +
                            " created:<=" + period.until_date;
  log()->info("Issue search query for {}: {}", repo_name, query);
  const json::Object results = search_all(query);
  const auto count = static_cast<std::int64_t>(results.at("items").as_array().size());
  log()->info("Found {} filtered issues created in {} (total: {})", count, repo_name,
              results.at("total_count").as_int64());
  return count;
}

ActivityCounts ActivityCounter::get_user_activity_counts(const std::string& username, const ActivityPeriod& period,
                                                         const std::vector<std::string>& repositories) const {
  ActivityCounts counts{{"Commit", 0}, {"PullRequest", 0}, {"PullRequestMerged", 0}, {"Issue", 0}};
  log()->info("Checking {} repositories for user activity", repositories.size());
  for (const auto& repo_name : repositories) {
    counts[0].second += get_commit_count(repo_name, username, period);
    const auto [created, merged] = get_pr_metrics(repo_name, username, period);
    counts[1].second += created;
    counts[2].second += merged;
    counts[3].second += get_issue_count(repo_name, username, period);
  }
  return counts;
}

std::vector<std::string> ActivityCounter::get_active_repositories(const std::vector<std::string>& repositories,
                                                                  const std::string& username,
                                                                  const ActivityPeriod& period) const {
  std::vector<std::string> active;
  for (const auto& repo_name : repositories) {
    if (get_commit_count(repo_name, username, period) > 0) {
      active.push_back(repo_name);
      continue;
    }
    const std::string query =
        "repo:" + repo_name + " author:" + username + " is:pr created:" + period.since_date + ".." + period.until_date;
    const auto answer = get(http, credential, "search/issues", {{"q", json::Value(query)}, {"per_page", 1}});
    const auto* total = answer.data.is_object() ? answer.data.as_object().if_contains("total_count") : nullptr;
    if (total != nullptr && total->is_int64() && total->as_int64() > 0) active.push_back(repo_name);
  }
  std::string names;
  for (const auto& name : active) names += (names.empty() ? "'" : ", '") + name + "'";
  log()->info("Active repositories for {}: [{}]", username, names);
  return active;
}

}  // namespace vesk::github::statistics
