#include "github/tasks/search_issues_task.hpp"

#include "auth/bearer.hpp"
#include "github/constants.hpp"
#include "github/gql/issue.hpp"
#include "github/gql/project_details.hpp"
#include "github/helper/common.hpp"
#include "github/helper/connect.hpp"
#include "github/tasks/raw_fields.hpp"
#include "host/cache/cache_service.hpp"
#include "host/logging.hpp"
#include "record/typed_record.hpp"

#include <algorithm>
#include <chrono>

namespace vesk::github {

namespace search_issues_task {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

constexpr std::size_t kProgressEvery = 50;
constexpr std::size_t kSummaryLength = 5;

json::Value entry(const json::Object& record, std::string_view key) {
  const auto* value = record.if_contains(key);
  return value ? *value : json::Value(nullptr);
}

std::pair<json::Array, json::Value> get_repository_issues(http::Client& http,
                                                          const auth::AuthenticationScheme& credential,
                                                          host::CacheService& cache,
                                                          const std::string& encrypted_token,
                                                          const std::string& repository,
                                                          const json::Object& parameters) {
  try {
    const std::string key = create_search_issue_key(encrypted_token, repository, parameters);
    if (const auto cached = cache.get(key); cached && !cached->empty()) return {json::parse(*cached).as_array(), nullptr};
    const auto [owner, name] = split_repository(repository);
    const auto items = list_all_pages(http, credential, "repos/" + path_segment(owner) + "/" + path_segment(name) + "/issues",
                                      rest_params(get_fetch_repo_parameters(parameters)));
    json::Array issues;
    for (const auto& raw : items) {
      // The issue listing carries pull requests too.
      if (raw.contains("pull_request")) continue;
      issues.push_back(extract_cacheable_issue_fields(raw, repository));
    }
    cache.set(key, json::dump(issues), std::chrono::seconds(GITHUB_ISSUES_DEFAULT_TTL));
    return {std::move(issues), nullptr};
  } catch (const std::exception& e) {
    log()->error("Error retrieving issues for {}: {}", repository, e.what());
    return {json::Array{}, json::Value(e.what())};
  }
}

std::pair<json::Object, json::Value> get_repository_issues_project_details(
    http::Client& http, const auth::AuthenticationScheme& credential, host::CacheService& cache,
    const std::string& encrypted_token, const std::string& repository) {
  try {
    const std::string key = create_search_issue_project_details_key(encrypted_token, repository);
    if (const auto cached = cache.get(key); cached && !cached->empty()) return {json::parse(*cached).as_object(), nullptr};
    const auto [owner, name] = split_repository(repository);
    json::Object details;
    for (const auto& record : gql_get_all_issues_project_details(http, credential, owner, name)) {
      details[std::to_string(record.number)] =
          record.project_details ? record::to_json(*record.project_details) : json::Value(nullptr);
    }
    cache.set(key, json::dump(details), std::chrono::seconds(GITHUB_ISSUES_DEFAULT_TTL));
    return {std::move(details), nullptr};
  } catch (const std::exception& e) {
    log()->error("Error getting project details for {}: {}", repository, e.what());
    return {json::Object{}, json::Value(e.what())};
  }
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
  const auth::BearerTokenAuthentication credential(token);
  json::Object details;
  json::Value details_error = nullptr;
  if (query_project_details) {
    std::tie(details, details_error) =
        get_repository_issues_project_details(http, credential, cache, encrypted_token, repository);
  }
  auto [issues, issues_error] = get_repository_issues(http, credential, cache, encrypted_token, repository, parameters);
  const bool listing_failed = issues_error.is_string() && !issues_error.get_string().empty();
  return json::Array{json::Value(repository), std::move(issues), std::move(details),
                     listing_failed ? issues_error : details_error};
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

void sort_search_issues(std::vector<json::Object>& all_issues, const json::Value& sort, const json::Value& direction) {
  const std::string field = sort.is_string() && sort.get_string() == "updated" ? "updated_at" : "created_at";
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
  const auto has = [&](std::string_view name) { return std::find(fields.begin(), fields.end(), name) != fields.end(); };
  json::Array issues;
  const std::size_t keep = summarize ? std::min(kSummaryLength, all_issues.size()) : all_issues.size();
  for (std::size_t i = 0; i < keep; ++i) issues.push_back(all_issues[i]);
  json::Object result{{"repositories", repositories},
                      {"total_issues", static_cast<std::int64_t>(all_issues.size())},
                      {"issues", std::move(issues)}};
  if (has("creator")) result["creator_summary"] = count_items(all_issues, "creator");
  if (has("assignee")) result["assignee_summary"] = count_items(all_issues, "assignee");
  return result;
}

json::Object process_repo_issues(const json::Array& results, const json::Value& fields, const json::Object& parameters,
                                 const json::Value& summarize) {
  const auto param = [&](std::string_view key) {
    const auto* value = parameters.if_contains(key);
    return value ? *value : json::Value(nullptr);
  };
  const auto since = read_datetime(param("since"));
  const auto until = read_datetime(param("until"));
  const auto names = field_names(fields);
  std::vector<json::Object> all_issues;
  json::Array repositories;
  json::Array errors;
  for (const auto& value : results) {
    if (!value.is_array() || value.get_array().size() != 4) {
      throw std::invalid_argument("A repository's search result must hold four values");
    }
    const auto& result = value.get_array();
    const std::string repository = result[0].is_string() ? std::string(result[0].get_string()) : std::string();
    const auto details = read_project_details(result[2]);
    repositories.push_back(result[0]);
    const json::Array issues = result[1].is_array() ? result[1].get_array() : json::Array{};
    for (auto& issue : filter_issue(issues, repository, names, details, since, until)) {
      all_issues.push_back(std::move(issue));
    }
    if (result[3].is_string() && !result[3].get_string().empty()) errors.push_back(result[3]);
  }
  sort_search_issues(all_issues, param("sort"), param("direction"));
  const bool cut = summarize.is_bool() && summarize.get_bool();
  auto result = create_search_issue_return_result(repositories, all_issues, names, cut);
  const auto summary = [&](std::string_view key) { return result.contains(key) ? result.at(key) : json::Value(nullptr); };
  return json::Object{{"data", result.at("issues")},
                      {"meta", json::Object{{"repositories", result.at("repositories")},
                                            {"total", result.at("total_issues")},
                                            {"creator_summary", summary("creator_summary")},
                                            {"assignee_summary", summary("assignee_summary")},
                                            {"errors", std::move(errors)}}}};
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
