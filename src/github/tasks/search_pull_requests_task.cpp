#include "github/tasks/search_pull_requests_task.hpp"

#include "credentials/bearer.hpp"
#include "github/constants.hpp"
#include "github/services/graphql/project_details.hpp"
#include "github/services/graphql/pull_request.hpp"
#include "github/helpers/common.hpp"
#include "github/services/connect.hpp"
#include "github/tasks/raw_fields.hpp"
#include "github/tasks/repository_search.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace vesk::github {

namespace search_pull_requests_task {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

using repository_search::entry;
using repository_search::kProgressEvery;

constexpr repository_search::AnswerNames kAnswerNames{"prs", "total_prs", "author"};

bool is_true(const json::Value& value) { return value.is_bool() && value.get_bool(); }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// A "%Y-%m-%d" day at the given time of day, UTC.
DateTime day_at(const json::Value& text, std::chrono::seconds time_of_day) {
  using namespace std::chrono;
  const std::string_view s = text.is_string() ? std::string_view(text.get_string()) : std::string_view();
  const auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  bool ok = s.size() == 10 && s[4] == '-' && s[7] == '-';
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) ok = ok && digit(i);
  if (ok) {
    const year_month_day ymd{year{std::stoi(std::string(s.substr(0, 4)))},
                             month{static_cast<unsigned>(std::stoi(std::string(s.substr(5, 2))))},
                             day{static_cast<unsigned>(std::stoi(std::string(s.substr(8, 2))))}};
    if (ymd.ok()) return DateTime{sys_days(ymd) + time_of_day, minutes(0)};
  }
  throw host::BadRequestException("time data '" + (text.is_string() ? std::string(s) : json::dump(text)) +
                                  "' does not match format '%Y-%m-%d'");
}

constexpr std::chrono::seconds kEndOfDay{23 * 3600 + 59 * 60 + 59};

const repository_search::RepositoryFetch& pull_request_fetch() {
  static const repository_search::RepositoryFetch fetch{
      .records_name = "pull requests",
      .ttl = GITHUB_PULL_REQUESTS_DEFAULT_TTL,
      .list_key = create_search_pull_request_key,
      .details_key = create_search_pull_request_project_details_key,
      .list =
          [](http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
             const std::string& name, const std::string& repository, const json::Object& parameters) {
            const auto items =
                list_all_pages(http, credential, "repos/" + path_segment(owner) + "/" + path_segment(name) + "/pulls",
                               get_fetch_repo_parameters(parameters));
            json::Array pulls;
            for (const auto& raw : items) pulls.push_back(extract_cacheable_pr_fields(raw, repository));
            return pulls;
          },
      .details =
          [](http::Client& http, const credentials::AuthenticationScheme& credential, const std::string& owner,
             const std::string& name) {
            return repository_search::project_details_by_number(
                gql_get_all_pull_request_project_details(http, credential, owner, name));
          }};
  return fetch;
}

}  // namespace

const std::vector<PullRequestFields> CORE_FIELDS{
    PullRequestFields::REPOSITORY, PullRequestFields::NUMBER,     PullRequestFields::TITLE,
    PullRequestFields::AUTHOR,     PullRequestFields::BODY,       PullRequestFields::STATE,
    PullRequestFields::DRAFT,      PullRequestFields::URL,        PullRequestFields::LABELS,
    PullRequestFields::MILESTONE,  PullRequestFields::ASSIGNEES,  PullRequestFields::ASSIGNEE,
    PullRequestFields::CREATED_AT, PullRequestFields::MERGED_AT,  PullRequestFields::UPDATED_AT,
    PullRequestFields::PROJECT_DETAILS};

json::Object extract_cacheable_pr_fields(const json::Object& raw_pr, const std::string& repository) {
  const auto* draft = raw_pr.if_contains("draft");
  return json::Object{{"repository", repository},
                      {"number", entry(raw_pr, "number")},
                      {"title", entry(raw_pr, "title")},
                      {"author", raw_fields::member_of(raw_pr, "user", "login")},
                      {"body", entry(raw_pr, "body")},
                      {"state", entry(raw_pr, "state")},
                      {"draft", draft != nullptr ? *draft : json::Value(false)},
                      {"url", entry(raw_pr, "html_url")},
                      {"labels", raw_fields::names_of(raw_pr, "labels", "name")},
                      {"milestone", raw_fields::member_of(raw_pr, "milestone", "title")},
                      {"assignee", raw_fields::member_of(raw_pr, "assignee", "login")},
                      {"assignees", raw_fields::names_of(raw_pr, "assignees", "login")},
                      {"created_at", entry(raw_pr, "created_at")},
                      {"merged_at", entry(raw_pr, "merged_at")},
                      {"updated_at", entry(raw_pr, "updated_at")}};
}

json::Object extract_pr_data(const json::Object& pr, const ProjectDetailsMap& project_details,
                             const std::vector<std::string>& fields) {
  const json::Value details = project_details_for(project_details, entry(pr, "number"));
  const auto& spec = describe_enum(PullRequestFields{});
  json::Object out;
  for (const auto& field : fields) {
    if (out.contains(field)) continue;
    try {
      (void)spec.value(field);
    } catch (const std::invalid_argument&) {
      continue;  // not a pull-request field: no entry
    }
    if (field == "project_details") {
      out[field] = details;
    } else if (field == "labels" || field == "assignees") {
      out[field] = pr.contains(field) ? pr.at(field) : json::Value(json::Array{});
    } else if (field == "draft") {
      out[field] = pr.contains(field) ? pr.at(field) : json::Value(false);
    } else {
      out[field] = entry(pr, field);
    }
  }
  return out;
}

json::Object get_fetch_repo_parameters(const json::Object& parameters) {
  json::Object out;
  if (const auto* state = parameters.if_contains("state"); state != nullptr && !state->is_null()) out["state"] = *state;
  out["sort"] = parameters.contains("merged") ? "updated" : "created";
  out["direction"] = "desc";
  return out;
}

std::string create_search_pull_request_key(const std::string& encrypted_token, const std::string& repository,
                                           const json::Object& parameters) {
  const std::string digest = options_digest(get_fetch_repo_parameters(parameters), true);
  return host::CacheService::build_key({GITHUB_PULL_REQUESTS_CACHE_KEY, "search_pull_requests_repo_pull_requests",
                                        encrypted_token, repository, digest});
}

std::string create_search_pull_request_project_details_key(const std::string& encrypted_token,
                                                           const std::string& repository) {
  return host::CacheService::build_key(
      {GITHUB_PULL_REQUESTS_CACHE_KEY, "search_pull_requests_repo_project_details", encrypted_token, repository});
}

json::Array fetch_repo_pull_requests_data(http::Client& http, host::CacheService& cache, const std::string& token,
                                          const std::string& encrypted_token, const std::string& repository,
                                          const json::Object& parameters, bool query_project_details) {
  return repository_search::fetch_repository(pull_request_fetch(), http, cache, token, encrypted_token, repository,
                                             parameters, query_project_details);
}

bool validate_merged_status(const json::Object& raw_data, const json::Object& filters) {
  const auto* merged = filters.if_contains("merged");
  if (merged == nullptr) return true;
  const bool is_merged = !entry(raw_data, "merged_at").is_null();
  return is_true(*merged) == is_merged;
}

bool validate_draft_status(const json::Object& raw_data, const json::Object& filters) {
  const auto* draft = filters.if_contains("draft");
  if (draft == nullptr) return true;
  return is_true(entry(raw_data, "draft")) == is_true(*draft);
}

bool validate_author(const json::Object& raw_data, const json::Object& filters) {
  const auto* author = filters.if_contains("author");
  if (author == nullptr) return true;
  const auto value = entry(raw_data, "author");
  const std::string have = value.is_string() ? lower(value.get_string()) : std::string();
  return author->is_string() && lower(author->get_string()) == have;
}

bool validate_labels(const json::Object& raw_data, const json::Object& filters) {
  const auto* wanted = filters.if_contains("labels");
  if (wanted == nullptr) return true;
  std::vector<std::string> have;
  if (const auto labels = entry(raw_data, "labels"); labels.is_array()) {
    for (const auto& label : labels.get_array()) {
      if (label.is_string()) have.push_back(lower(label.get_string()));
    }
  }
  if (!wanted->is_array()) return false;
  for (const auto& label : wanted->get_array()) {
    if (label.is_string() && std::find(have.begin(), have.end(), lower(label.get_string())) != have.end()) return true;
  }
  return false;
}

DateFilters prepare_date_filters(const json::Object& filters) {
  DateFilters out;
  if (const auto* since = filters.if_contains("since")) out.since_date = day_at(*since, std::chrono::seconds(0));
  if (const auto* until = filters.if_contains("until")) out.until_date = day_at(*until, kEndOfDay);
  return out;
}

bool validate_date(const json::Object& raw_data, const json::Object& filters) {
  if (!filters.contains("since") && !filters.contains("until")) return true;
  const bool merged = filters.contains("merged") && is_true(filters.at("merged"));
  const json::Value raw = entry(raw_data, merged ? "merged_at" : "created_at");
  try {
    const auto date = parse_github_datetime(raw);
    if (!date) {
      log()->warn("Date parsing failed. Raw date: {}, Merged filter: {}", raw.is_string() ? std::string(raw.get_string()) : "None",
                  merged ? "True" : "False");
      return false;
    }
    const auto bounds = prepare_date_filters(filters);
    if (bounds.since_date && date->utc() < bounds.since_date->utc()) return false;
    if (bounds.until_date && date->utc() > bounds.until_date->utc()) return false;
    return true;
  } catch (const std::exception& e) {
    log()->warn("Unexpected error in date validation: {}. Raw data: {}, Filters: {}", e.what(), json::dump(raw_data),
                json::dump(filters));
    return false;
  }
}

bool is_pr_valid(const json::Object& pr, const json::Object& filters) {
  if (filters.empty()) return true;
  return validate_merged_status(pr, filters) && validate_draft_status(pr, filters) && validate_author(pr, filters) &&
         validate_labels(pr, filters) && validate_date(pr, filters);
}

std::vector<json::Object> filter_pull_request(const json::Array& pulls, const std::vector<std::string>& fields,
                                              const ProjectDetailsMap& project_details,
                                              const json::Object& pr_filters) {
  json::Object filters;
  for (const auto& [key, value] : pr_filters) {
    if (!value.is_null()) filters[key] = value;
  }
  const bool merged_mode = filters.contains("merged");
  std::optional<DateTime> start;
  if (merged_mode) {
    if (!filters.contains("since")) throw host::BadRequestException("Merged filter requires a 'since' date");
    start = day_at(filters.at("since"), std::chrono::seconds(0));
  }
  std::vector<json::Object> out;
  std::size_t count = 0;
  for (const auto& value : pulls) {
    ++count;
    if (count % kProgressEvery == 0) log()->info("Processed {} PRs so far", count);
    if (!value.is_object()) continue;
    const auto& pr = value.get_object();
    if (merged_mode) {
      // Newest update first: once one is older than the start day, so are the rest.
      const auto updated = parse_github_datetime(entry(pr, "updated_at"));
      if (updated && updated->utc() < start->utc()) break;
    }
    if (!is_pr_valid(pr, filters)) continue;
    out.push_back(extract_pr_data(pr, project_details, fields));
  }
  return out;
}

json::Object create_search_pull_request_return_result(const json::Array& repositories,
                                                      const std::vector<json::Object>& all_prs,
                                                      const std::vector<std::string>& fields, bool summarize) {
  return repository_search::summarised_result(kAnswerNames, repositories, all_prs, fields, summarize);
}

json::Object process_repo_pull_requests(const json::Array& results, const json::Value& fields,
                                        const json::Object& parameters, const json::Value& summarize) {
  const auto names = field_names(fields);
  auto gathered = repository_search::gather_results(
      results, [&](const json::Array& pulls, const std::string&, const ProjectDetailsMap& details) {
        return filter_pull_request(pulls, names, details, parameters);
      });
  const bool cut = summarize.is_bool() && summarize.get_bool();
  const auto result = create_search_pull_request_return_result(gathered.repositories, gathered.records, names, cut);
  return repository_search::answer(kAnswerNames, result, std::move(gathered.errors));
}

SearchKind search_kind() {
  SearchKind kind;
  kind.fetch_task = std::string(kFetchTaskName);
  kind.body_task = std::string(kBodyTaskName);
  kind.cache_prefix = std::string(GITHUB_PULL_REQUESTS_CACHE_KEY);
  kind.auth_purpose = "search_pr_auth";
  kind.ttl = GITHUB_PULL_REQUESTS_DEFAULT_TTL;
  kind.list_key = create_search_pull_request_key;
  kind.details_key = create_search_pull_request_project_details_key;
  kind.fetch = fetch_repo_pull_requests_data;
  kind.body = process_repo_pull_requests;
  return kind;
}

}  // namespace search_pull_requests_task
}  // namespace vesk::github
