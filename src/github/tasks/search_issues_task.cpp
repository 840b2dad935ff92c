#include "github/tasks/search_issues_task.hpp"

#include "credentials/bearer.hpp"
#include "github/constants.hpp"
#include "github/services/graphql/issue.hpp"
#include "github/services/graphql/project_details.hpp"
#include "github/helpers/common.hpp"
#include "github/services/connect.hpp"
#include "github/tasks/raw_fields.hpp"
#include "github/tasks/repository_search.hpp"
#include "host/cache/cache_service.hpp"
#include "host/logging.hpp"

#include <algorithm>
#include <chrono>

namespace vesk::github {

namespace search_issues_task {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

using repository_search::entry;
using repository_search::kProgressEvery;

constexpr repository_search::AnswerNames kAnswerNames{"issues", "total_issues", "creator"};

const repository_search::RepositoryFetch& issue_fetch() {
  static const repository_search::RepositoryFetch fetch{
      .records_name = "issues",
      .ttl = GITHUB_ISSUES_DEFAULT_TTL,
      .list_key = create_search_issue_key,
      .details_key = create_search_issue_project_details_key,
      .list =
          [](http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
             const std::string& name, const std::string& repository, const json::Object& parameters) {
            const auto items = list_all_pages(http, credential,
                                              "repos/" + path_segment(owner) + "/" + path_segment(name) + "/issues",
                                              rest_params(get_fetch_repo_parameters(parameters)));
            json::Array issues;
            for (const auto& raw : items) {
              // The issue listing carries pull requests too.
              if (raw.contains("pull_request")) continue;
              issues.push_back(extract_cacheable_issue_fields(raw, repository));
            }
            return issues;
          },
      .details =
          [](http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
             const std::string& name) {
            return repository_search::project_details_by_number(
                gql_get_all_issues_project_details(http, credential, owner, name));
          }};
  return fetch;
}

bool is_desc(const json::Value& direction) { return direction.is_string() && direction.get_string() == "desc"; }

}  // namespace

const std::vector<IssueFields> CORE_FIELDS{
    IssueFields::REPOSITORY, IssueFields::NUMBER,    IssueFields::TITLE,      IssueFields::CREATOR,
    IssueFields::BODY,       IssueFields::STATE,     IssueFields::URL,        IssueFields::LABELS,
    IssueFields::MILESTONE,  IssueFields::COMMENTS,  IssueFields::ASSIGNEES,  IssueFields::ASSIGNEE,
    IssueFields::CREATED_AT, IssueFields::UPDATED_AT, IssueFields::PROJECT_DETAILS};

json::Object extract_cacheable_issue_fields(const json::Object& raw_issue, const std::string& repository) {
  return json::Object{{"repository", repository},
                      {"number", entry(raw_issue, "number")},
                      {"title", entry(raw_issue, "title")},
                      {"creator", raw_fields::member_of(raw_issue, "user", "login")},
                      {"body", entry(raw_issue, "body")},
                      {"state", entry(raw_issue, "state")},
                      {"url", entry(raw_issue, "html_url")},
                      {"labels", raw_fields::names_of(raw_issue, "labels", "name")},
                      {"milestone", raw_fields::member_of(raw_issue, "milestone", "title")},
                      {"comments", entry(raw_issue, "comments")},
                      {"assignee", raw_fields::member_of(raw_issue, "assignee", "login")},
                      {"assignees", raw_fields::names_of(raw_issue, "assignees", "login")},
                      {"created_at", entry(raw_issue, "created_at")},
                      {"updated_at", entry(raw_issue, "updated_at")}};
}

json::Object extract_issue_data(const json::Object& issue, const ProjectDetailsMap& project_details,
                                const std::vector<std::string>& fields) {
  const json::Value details = project_details_for(project_details, entry(issue, "number"));
  json::Object out;
  for (const auto& field : fields) {
    if (out.contains(field)) continue;
    if (field == "project_details") {
      out[field] = details;
    } else if (field == "labels" || field == "assignees") {
      out[field] = issue.contains(field) ? issue.at(field) : json::Value(json::Array{});
    } else {
      // Unknown names come out as null, like a known field the record lacks.
      out[field] = entry(issue, field);
    }
  }
  return out;
}

json::Object get_fetch_repo_parameters(const json::Object& parameters) {
  json::Object out;
  for (const auto& [key, value] : parameters) {
    if (key == "until") continue;
    if (key == "sort") {
      out[key] = "created";
    } else if (key == "direction") {
      out[key] = "asc";
    } else {
      out[key] = value;
    }
  }
  if (!out.contains("sort")) out["sort"] = "created";
  if (!out.contains("direction")) out["direction"] = "asc";
  return out;
}

std::string create_search_issue_key(const std::string& encrypted_token, const std::string& repository,
                                    const json::Object& parameters) {
  const std::string digest = options_digest(get_fetch_repo_parameters(parameters), false);
  return host::CacheService::build_key({GITHUB_ISSUES_CACHE_KEY, "search_issue_repo_issue", encrypted_token, repository, digest});
}

std::string create_search_issue_project_details_key(const std::string& encrypted_token, const std::string& repository) {
  return host::CacheService::build_key(
      {GITHUB_ISSUES_CACHE_KEY, "search_issue_repo_project_details", encrypted_token, repository});
}

json::Array fetch_repo_issues_data(http::Client& http, host::CacheService& cache, const std::string& token,
                                   const std::string& encrypted_token, const std::string& repository,
                                   const json::Object& parameters, bool query_project_details) {
  return repository_search::fetch_repository(issue_fetch(), http, cache, token, encrypted_token, repository, parameters,
                                             query_project_details);
}

std::pair<std::optional<DateTime>, std::optional<DateTime>> prepare_date_filters(std::optional<DateTime> since,
                                                                                 std::optional<DateTime> until) {
  using namespace std::chrono;
  if (since && !since->offset) {
    since->offset = minutes(0);
    log()->debug("Added since_date filter: {}", to_iso(*since));
  }
  if (until) {
    const auto day = floor<days>(until->local);
    const auto fraction = until->local - floor<seconds>(until->local);
    until->local = day + hours(23) + minutes(59) + seconds(59) + fraction;
    if (!until->offset) {
      until->offset = minutes(0);
      log()->debug("Added until_date filter: {}", to_iso(*until));
    }
  }
  return {since, until};
}

bool should_break_early(const json::Object& issue, bool check_until, const std::optional<DateTime>& until) {
  if (!check_until || !until) return false;
  const auto created = parse_github_datetime(entry(issue, "created_at"));
  return created && created->utc() > until->utc();
}

bool passes_date_filters(const json::Object& issue, const std::optional<DateTime>& since,
                         const std::optional<DateTime>& until) {
  if (!since && !until) return true;
  const auto created = parse_github_datetime(entry(issue, "created_at"));
  if (!created) return true;
  if (since && created->utc() < since->utc()) return false;
  if (until && created->utc() > until->utc()) return false;
  return true;
}

std::vector<json::Object> filter_issue(const json::Array& issues, const std::string& repository,
                                       const std::vector<std::string>& fields, const ProjectDetailsMap& project_details,
                                       const std::optional<DateTime>& since, const std::optional<DateTime>& until) {
  const auto [since_bound, until_bound] = prepare_date_filters(since, until);
  std::vector<json::Object> out;
  std::size_t position = 0;
  for (const auto& value : issues) {
    ++position;
    if (position % kProgressEvery == 0) log()->info("Checking {} issues from repo {} so far", position, repository);
    static const json::Object kEmpty;
    const json::Object& issue = value.is_object() ? value.get_object() : kEmpty;
    if (should_break_early(issue, until_bound.has_value(), until_bound)) {
      log()->info("Breaking early after {} issues (reached until date)", position);
      break;
    }
    if (!passes_date_filters(issue, since_bound, until_bound)) continue;
    try {
      if (!value.is_object()) throw std::invalid_argument("an issue record must be an object");
      out.push_back(extract_issue_data(issue, project_details, fields));
    } catch (const std::exception& e) {
      log()->error("Error processing issue {}: {}", json::dump(value), e.what());
    }
  }
  return out;
}

std::string sort_time_field(const json::Value& sort) {
  return sort.is_string() && sort.get_string() == "updated" ? "updated_at" : "created_at";
}

void sort_search_issues(std::vector<json::Object>& all_issues, const json::Value& sort, const json::Value& direction) {
  const std::string field = sort_time_field(sort);
  // A missing or null value sorts as the earliest time.
  const auto key = [&](const json::Object& issue) -> std::string_view {
    const auto* value = issue.if_contains(field);
    return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
  };
  if (is_desc(direction)) {
    std::stable_sort(all_issues.begin(), all_issues.end(),
                     [&](const json::Object& a, const json::Object& b) { return key(a) > key(b); });
  } else {
    std::stable_sort(all_issues.begin(), all_issues.end(),
                     [&](const json::Object& a, const json::Object& b) { return key(a) < key(b); });
  }
}

json::Object create_search_issue_return_result(const json::Array& repositories,
                                               const std::vector<json::Object>& all_issues,
                                               const std::vector<std::string>& fields, bool summarize) {
  return repository_search::summarised_result(kAnswerNames, repositories, all_issues, fields, summarize);
}

json::Object process_repo_issues(const json::Array& results, const json::Value& fields, const json::Object& parameters,
                                 const json::Value& summarize) {
  const auto param = [&](std::string_view key) { return entry(parameters, key); };
  const auto since = read_datetime(param("since"));
  const auto until = read_datetime(param("until"));
  const auto names = field_names(fields);
  // The records are sorted before they are cut to the requested fields: the
  // sort's time field is kept for the sort even when it was not asked for.
  const std::string sort_field = sort_time_field(param("sort"));
  std::vector<std::string> kept = names;
  const bool borrowed = std::find(kept.begin(), kept.end(), sort_field) == kept.end();
  if (borrowed) kept.push_back(sort_field);
  auto gathered = repository_search::gather_results(
      results, [&](const json::Array& issues, const std::string& repository, const ProjectDetailsMap& details) {
        return filter_issue(issues, repository, kept, details, since, until);
      });
  sort_search_issues(gathered.records, param("sort"), param("direction"));
  if (borrowed) {
    // Rebuilt rather than erased in place: erasing may reorder the members.
    for (auto& record : gathered.records) {
      json::Object trimmed;
      for (auto& member : record) {
        if (member.key() != sort_field) trimmed.emplace(member.key(), std::move(member.value()));
      }
      record = std::move(trimmed);
    }
  }
  const bool cut = summarize.is_bool() && summarize.get_bool();
  const auto result = create_search_issue_return_result(gathered.repositories, gathered.records, names, cut);
  return repository_search::answer(kAnswerNames, result, std::move(gathered.errors));
}

SearchKind search_kind() {
  SearchKind kind;
  kind.fetch_task = std::string(kFetchTaskName);
  kind.body_task = std::string(kBodyTaskName);
  kind.cache_prefix = std::string(GITHUB_ISSUES_CACHE_KEY);
  kind.auth_purpose = "search_issue_auth";
  kind.ttl = GITHUB_ISSUES_DEFAULT_TTL;
  kind.list_key = create_search_issue_key;
  kind.details_key = create_search_issue_project_details_key;
  kind.fetch = fetch_repo_issues_data;
  kind.body = process_repo_issues;
  return kind;
}

}  // namespace search_issues_task
}  // namespace vesk::github
