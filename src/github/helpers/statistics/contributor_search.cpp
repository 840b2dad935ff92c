#include "github/helpers/statistics/contributor_search.hpp"

#include "github/constants.hpp"
#include "github/helpers/common.hpp"
#include "github/services/connect.hpp"
#include "github/services/errors.hpp"
#include "github/helpers/statistics/activity.hpp"
#include "github/helpers/statistics/similarity.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"

#include <algorithm>

namespace vesk::github::statistics {
namespace {

constexpr std::int64_t kMembersPerPage = 100;

std::shared_ptr<spdlog::logger> log() { return host::logger("root"); }

std::string two_digits(double value) { return fmt::format("{:.2f}", value); }

std::string text_member(const json::Value& object, std::string_view key) {
  const auto* value = object.is_object() ? object.as_object().if_contains(key) : nullptr;
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The user GitHub knows by this login, or none when GitHub answers 404.
std::optional<json::Value> fetch_user(http::Client& http, const credentials::AuthenticationScheme& credential,
                                      const std::string& login) {
  RestRequest request;
  request.path = "users/" + path_segment(login);
  try {
    return send_request_to_github(http, credential, request).data;
  } catch (const GithubApiError& error) {
    if (error.github_status() == HTTP_NOT_FOUND) return std::nullopt;
    throw;
  }
}

std::optional<std::string> try_direct_user_lookup(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                  const std::string& name) {
  // Texts no login can be (blank, ".", "..") go straight to the organisation.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto user = fetch_user(http, credential, name);
  if (!user) {
    log()->info("User '{}' not found via direct lookup, trying organization lookup", name);
    return std::nullopt;
  }
  const std::string login = text_member(*user, "login");
  if (login.empty()) return std::nullopt;
  return login;
}

std::vector<Candidate> find_similar_usernames(http::Client& http, const credentials::AuthenticationScheme& credential,
                                              const std::string& name) {
  std::vector<Candidate> candidates;
  std::size_t processed = 0;
  const std::u32string key = name_key(name);
  const RestRequest request{.path = "orgs/" + path_segment(DEFAULT_OWNER) + "/members"};
  follow_pages(http, credential, request, kMembersPerPage, [&](const GithubAPIResponse& answer) {
    if (!answer.data.is_array()) throw GithubRequestError("GitHub answered the member listing with no list", 502);
    for (const auto& member : answer.data.as_array()) {
      ++processed;
      const std::string login = text_member(member, "login");
      if (login.empty()) continue;
      if (const auto similarity = name_similarity_at_least(key, login, SIMILARITY_LOW_THRESHOLD)) {
        add_candidate(candidates, {login, *similarity});
      }
    }
    return answer.data.as_array().size();
  }, host::runtime::PageWalk::counting());  // keeps the best few candidates, never the members
  log()->info("Processed {} total members", processed);
  return candidates;
}

std::optional<std::string> evaluate_name_matches(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                 const std::vector<Candidate>& candidates, const std::string& name) {
  for (const auto& candidate : candidates) {
    // A candidate whose profile cannot be read is only passed over: the
    // others may still match.
    std::string display_name;
    try {
      const auto user = fetch_user(http, credential, candidate.login);
      if (user) display_name = text_member(*user, "name");
    } catch (const std::exception&) {
      continue;
    }
    if (display_name.empty()) continue;
    const double similarity = name_similarity(name, display_name);
    log()->info("Comparing '{}' with '{}' (user: {}): similarity = {}", name, display_name, candidate.login,
                two_digits(similarity));
    if (similarity >= SIMILARITY_HIGH_THRESHOLD) {
      log()->info("High confidence match: '{}' \u2192 '{}' (actual name: '{}', similarity: {})", name,
                  candidate.login, display_name, two_digits(similarity));
      return candidate.login;
    }
  }
  return std::nullopt;
}

std::optional<std::string> try_organization_lookup(http::Client& http, const credentials::AuthenticationScheme& credential,
                                                   const std::string& name) {
  const auto best = find_similar_usernames(http, credential, name);
  if (best.empty()) {
    log()->warn("No potential matches found for: {}", name);
    return std::nullopt;
  }
  auto matched = evaluate_name_matches(http, credential, best, name);
  if (!matched && best.front().similarity >= SIMILARITY_USERNAME_THRESHOLD) {
    log()->info("Using best username match: '{}' \u2192 '{}' (similarity: {})", name, best.front().login,
                two_digits(best.front().similarity));
    return best.front().login;
  }
  return matched;
}

}  // namespace

void add_candidate(std::vector<Candidate>& candidates, Candidate candidate) {
  // Behind every candidate of equal or higher similarity: what a stable sort
  // after appending gives.
  const auto at = std::find_if(candidates.begin(), candidates.end(),
                               [&](const Candidate& held) { return held.similarity < candidate.similarity; });
  candidates.insert(at, std::move(candidate));
  if (candidates.size() > MAX_MATCHES) candidates.pop_back();
}

std::optional<std::string> lookup_user(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                                       const std::string& name) {
  auto login = try_direct_user_lookup(http, auth_scheme, name);
  if (!login) login = try_organization_lookup(http, auth_scheme, name);
  if (!login) log()->warn("No suitable match found for: {}", name);
  return login;
}

ContributionStats search_contributors(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                                      const std::string& name,
                                      const std::optional<std::vector<std::string>>& repositories,
                                      const std::string& since, const std::string& until) {
  // The period first: a request that cannot be answered costs no GitHub call.
  const ActivityPeriod period = ActivityPeriod::from_text(since, until);
  const auto login = lookup_user(http, auth_scheme, name);
  if (!login) {
    throw host::NotFoundException("Could not find GitHub user with name, username, or email: " + name +
                                  ". Please check the input and try again.");
  }
  log()->info("Resolved input '{}' to GitHub username: {}", name, *login);

  std::vector<std::string> full_names;
  std::string short_names;
  for (const auto& repository : get_repository_objects(http, auth_scheme, repositories)) {
    full_names.push_back(text_member(repository, "full_name"));
    short_names += (short_names.empty() ? "'" : ", '") + text_member(repository, "name") + "'";
  }
  if (repositories && !repositories->empty()) {
    log()->info("Analyzing contributions in specified repositories: [{}]", short_names);
  } else {
    log()->info("Analyzing contributions in all {} organization repositories", DEFAULT_OWNER);
  }

  ContributionStats stats;
  stats.username = *login;
  stats.period_start = *convert_to_datetime(since);
  stats.period_end = *convert_to_datetime(until);
  const ActivityCounter counter{http, auth_scheme};
  const auto counts = counter.get_user_activity_counts(*login, period, full_names);
  stats.total_commits = counts[0].second;
  stats.total_prs_created = counts[1].second;
  stats.total_prs_merged = counts[2].second;
  stats.total_issues_created = counts[3].second;
  stats.repositories = counter.get_active_repositories(full_names, *login, period);
  stats.total_repositories = static_cast<std::int64_t>(stats.repositories.size());

  stats.user_display_name = name;
  try {
    const auto user = fetch_user(http, auth_scheme, *login);
    if (user && !text_member(*user, "name").empty()) stats.user_display_name = text_member(*user, "name");
  } catch (const std::exception& error) {
    log()->warn("Could not fetch user display name: {}", error.what());
  }
  return stats;
}

}  // namespace vesk::github::statistics
