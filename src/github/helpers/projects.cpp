#include "github/helpers/projects.hpp"

#include "filter/lower_case.hpp"
#include "github/constants.hpp"
#include "github/helpers/common.hpp"
#include "github/services/connect.hpp"
#include "github/services/errors.hpp"
#include "github/helpers/issues.hpp"
#include "github/helpers/private_cache.hpp"
#include "github/helpers/pull_requests.hpp"
#include "github/tasks/get_list_project_items_task.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <variant>

namespace vesk::github {
namespace {

using requests::OrderByDirection;
using requests::OrderByField;

constexpr std::chrono::seconds kProjectsTtl{GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS};

// The whole project list is fetched to sort it here, following GitHub's
// cursors. A cursor that never ends (or repeats) must not hold one request
// and its memory forever: 100 pages of 100 is far above any real organisation.
constexpr int kMaxProjectPages = 100;

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

std::string projects_path(const std::string& organization) {
  return "orgs/" + path_segment(organization) + "/projectsV2";
}

std::string items_resource(const std::string& organization, std::int64_t project_number) {
  return get_list_project_items_task::project_items_resource(organization, project_number);
}

// After a change to the project's items: every caller's cached item details
// and item list are keyed with the items' generation, so moving it on makes
// them all stale at once.
void items_changed(host::CacheService* cache, const std::string& organization, std::int64_t project_number) {
  if (cache == nullptr) return;
  invalidate_generation(*cache, items_resource(organization, project_number), kProjectsTtl);
}

json::Array fetch_all_projects(http::Client& http, const credentials::AuthenticationScheme& credential,
                               const std::string& organization, const std::optional<std::string>& query) {
  json::Array projects;
  std::optional<std::string> after;
  for (int pages = 0;; ++pages) {
    if (pages == kMaxProjectPages) {
      throw GithubRequestError("GitHub kept paging the project list past " + std::to_string(kMaxProjectPages) + " pages",
                               502);
    }
    RestRequest request{.path = projects_path(organization)};
    request.params.emplace_back("per_page", MAXIMUM_ITEM_PER_PAGE);
    if (query && !query->empty()) request.params.emplace_back("q", *query);
    if (after) request.params.emplace_back("after", *after);
    const GithubAPIResponse answer = send_request_to_github(http, credential, request);
    std::size_t fetched = 0;
    if (answer.data.is_array()) {
      for (const auto& project : answer.data.get_array()) projects.push_back(project);
      fetched = answer.data.get_array().size();
    }
    log()->debug("Fetched {} projects, total so far: {}", fetched, projects.size());
    const auto* next = answer.pages.if_contains("next");
    if (fetched == 0 || next == nullptr || !next->is_string() || next->get_string().empty()) break;
    after = std::string(next->get_string());
  }
  log()->info("Fetched total of {} projects", projects.size());
  return projects;
}

// A sort key: a number or a text. Keys of different kinds (or a null where
// the others hold values) cannot be ordered.
using SortKey = std::variant<std::int64_t, double, std::string>;

struct Incomparable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

SortKey key_of(const json::Value& project, OrderByField order_by) {
  if (!project.is_object()) throw Incomparable("a project is not an object");
  const auto& object = project.get_object();
  switch (order_by) {
    case OrderByField::TITLE: {
      const auto* title = object.if_contains("title");
      if (title == nullptr || title->is_null()) return std::string();
      if (!title->is_string()) throw Incomparable("a title is not text");
      return filter::lower_case(title->get_string());
    }
    case OrderByField::CREATED_AT:
    case OrderByField::UPDATED_AT: {
      const auto* time = object.if_contains(order_by == OrderByField::CREATED_AT ? "created_at" : "updated_at");
      if (time == nullptr) return std::string();
      if (!time->is_string()) throw Incomparable("a time is not text");
      return std::string(time->get_string());
    }
    case OrderByField::NUMBER:
      break;
  }
  const auto* number = object.if_contains("number");
  if (number == nullptr) return std::int64_t{0};
  if (number->is_int64()) return number->get_int64();
  if (number->is_uint64()) return static_cast<std::int64_t>(number->get_uint64());
  if (number->is_double()) return number->get_double();
  throw Incomparable("a number is not a number");
}

bool less(const SortKey& a, const SortKey& b) {
  const auto numeric = [](const SortKey& k) -> std::optional<double> {
    if (const auto* i = std::get_if<std::int64_t>(&k)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&k)) return *d;
    return std::nullopt;
  };
  const auto na = numeric(a);
  const auto nb = numeric(b);
  if (na && nb) {
    if (std::holds_alternative<std::int64_t>(a) && std::holds_alternative<std::int64_t>(b)) {
      return std::get<std::int64_t>(a) < std::get<std::int64_t>(b);
    }
    return *na < *nb;
  }
  if (na || nb) throw Incomparable("keys of different kinds");
  return std::get<std::string>(a) < std::get<std::string>(b);
}

json::Value project_fields_cache_value(const json::Array& fields, const json::Object& pages) {
  return json::Object{{"fields", fields}, {"pages", pages}};
}

bool relation_set(const json::Object& pages, const char* name) {
  const auto* value = pages.if_contains(name);
  if (value == nullptr || value->is_null()) return false;
  if (value->is_string()) return !value->get_string().empty();
  if (value->is_int64()) return value->get_int64() != 0;
  return true;
}

ProjectListMeta fields_meta(std::int64_t per_page, const json::Array& fields, const json::Object& pages) {
  return {.page = 1,
          .limit = per_page,
          .total = static_cast<std::int64_t>(fields.size()),
          .total_page = 1,
          .has_next = relation_set(pages, "next"),
          .has_prev = relation_set(pages, "prev")};
}

std::int64_t issue_or_pull_request_id(http::Client& http, const credentials::AuthenticationScheme& credential,
                                      const std::string& organization, const std::string& repository,
                                      std::int64_t content_number, const std::string& content_type) {
  GithubAPIResponse answer;
  if (content_type == "Issue") {
    answer = get_issue(http, credential, organization, repository, content_number);
  } else if (content_type == "PullRequest") {
    answer = get_pull_request(http, credential, organization, repository, content_number);
  } else {
    throw host::BadRequestException("Invalid content type");
  }
  const auto* id = answer.data.is_object() ? answer.data.get_object().if_contains("id") : nullptr;
  if (id != nullptr && id->is_int64() && id->get_int64() != 0) return id->get_int64();
  if (id != nullptr && id->is_uint64() && id->get_uint64() != 0) return static_cast<std::int64_t>(id->get_uint64());
  throw host::NotFoundException("Issue or pull request not found");
}

}  // namespace

json::Array sort_projects(const json::Array& projects, OrderByField order_by, OrderByDirection direction) {
  try {
    std::vector<std::pair<SortKey, std::size_t>> keyed;
    keyed.reserve(projects.size());
    for (std::size_t i = 0; i < projects.size(); ++i) keyed.emplace_back(key_of(projects[i], order_by), i);
    const bool descending = direction == OrderByDirection::DESC;
    // Comparing every key with the first finds mixed kinds before sorting.
    if (!keyed.empty()) {
      for (const auto& entry : keyed) (void)less(entry.first, keyed.front().first);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
      return descending ? less(b.first, a.first) : less(a.first, b.first);
    });
    json::Array sorted;
    sorted.reserve(projects.size());
    for (const auto& entry : keyed) sorted.push_back(projects[entry.second]);
    return sorted;
  } catch (const Incomparable& e) {
    log()->warn("Error sorting projects: {}. Returning unsorted list.", e.what());
    return projects;
  }
}

std::pair<std::vector<Project>, ProjectListMeta> get_projects_list(http::Client& http,
                                                                   const credentials::AuthenticationScheme& credential,
                                                                   host::CacheService* cache,
                                                                   const std::string& organization,
                                                                   const ProjectListQuery& query) {
  const std::int64_t per_page = get_sanitized_per_page(query.per_page);
  const std::int64_t page = get_sanitized_page(query.page);
  try {
    const std::string search = query.query.value_or("");
    std::string key;
    json::Array raw;
    if (cache != nullptr) {
      key = host::CacheService::build_key(
          {GITHUB_PROJECTS_CACHE_KEY, "list", organization + ":" + search, token_digest(credential)});
      if (!query.force_new) {
        if (auto cached = get_cached_data(*cache, key, "projects list"); cached && cached->is_array()) {
          raw = std::move(cached->as_array());
        }
      }
    }
    if (raw.empty()) {
      log()->info("Fetching all projects for organization: {}", organization);
      raw = fetch_all_projects(http, credential, organization, query.query);
      if (cache != nullptr) set_cached_data(*cache, key, raw, kProjectsTtl);
    }
    const json::Array sorted = sort_projects(raw, query.order_by, query.direction);
    ProjectListResponse answer = ProjectListResponse::from_dict(sorted, per_page, page);
    return {std::move(answer.data), answer.meta};
  } catch (const std::exception& e) {
    log()->error("Error retrieving projects list: {}", e.what());
    throw;
  }
}

std::pair<json::Array, ProjectListMeta> list_project_fields(http::Client& http,
                                                            const credentials::AuthenticationScheme& credential,
                                                            host::CacheService* cache, const std::string& organization,
                                                            std::int64_t project_number,
                                                            const ProjectFieldsQuery& query) {
  std::string key;
  if (cache != nullptr) {
    key = host::CacheService::build_key({GITHUB_PROJECTS_CACHE_KEY, "fields", organization,
                                         std::to_string(project_number), std::to_string(query.per_page),
                                         query.before.value_or(""), query.after.value_or(""),
                                         token_digest(credential)});
    if (!query.force_new) {
      if (const auto cached = get_cached_data(*cache, key, "project fields")) {
        json::Array fields;
        json::Object pages;
        if (cached->is_array()) {
          fields = cached->get_array();
        } else if (cached->is_object()) {
          if (const auto* f = cached->get_object().if_contains("fields"); f && f->is_array()) fields = f->get_array();
          if (const auto* p = cached->get_object().if_contains("pages"); p && p->is_object()) pages = p->get_object();
        }
        ProjectListMeta meta = fields_meta(query.per_page, fields, pages);
        return {std::move(fields), meta};
      }
    }
  }
  try {
    RestRequest request{.path = projects_path(organization) + "/" + std::to_string(project_number) + "/fields"};
    request.params.emplace_back("per_page", query.per_page);
    if (query.before && !query.before->empty()) request.params.emplace_back("before", *query.before);
    if (query.after && !query.after->empty()) request.params.emplace_back("after", *query.after);
    GithubAPIResponse answer = send_request_to_github(http, credential, request);
    json::Array fields = answer.data.is_array() ? std::move(answer.data.as_array()) : json::Array{};
    ProjectListMeta meta = fields_meta(query.per_page, fields, answer.pages);
    if (cache != nullptr) set_cached_data(*cache, key, project_fields_cache_value(fields, answer.pages), kProjectsTtl);
    return {std::move(fields), meta};
  } catch (const std::exception& e) {
    log()->warn("Failed to list fields for project {}/{}: {}", organization, project_number, e.what());
    throw;
  }
}

std::string project_items_generation(host::CacheService& cache, const std::string& organization,
                                     std::int64_t project_number) {
  return cache_generation(cache, items_resource(organization, project_number));
}

json::Value get_project_item(http::Client& http, const credentials::AuthenticationScheme& credential,
                             host::CacheService* cache, const std::string& organization, std::int64_t project_number,
                             std::int64_t item_id, bool force_new) {
  std::string key;
  if (cache != nullptr) {
    key = host::CacheService::build_key({GITHUB_PROJECTS_CACHE_KEY, "item_detail", organization,
                                         std::to_string(project_number), std::to_string(item_id),
                                         token_digest(credential),
                                         project_items_generation(*cache, organization, project_number)});
    if (!force_new) {
      if (auto cached = get_cached_data(*cache, key, "project item")) return std::move(*cached);
    }
  }
  GithubAPIResponse answer = send_request_to_github(
      http, credential,
      {.path = projects_path(organization) + "/" + std::to_string(project_number) + "/items/" + std::to_string(item_id)});
  if (cache != nullptr) set_cached_data(*cache, key, answer.data, kProjectsTtl);
  return std::move(answer.data);
}

json::Value add_item_to_project(http::Client& http, const credentials::AuthenticationScheme& credential,
                                host::CacheService* cache, const std::string& organization,
                                std::int64_t project_number, const std::string& repository,
                                std::int64_t content_number, const std::string& content_type) {
  const std::int64_t id =
      issue_or_pull_request_id(http, credential, organization, repository, content_number, content_type);
  GithubAPIResponse answer = send_request_to_github(
      http, credential,
      {.method = "POST",
       .path = projects_path(organization) + "/" + std::to_string(project_number) + "/items",
       .body = json::Object{{"type", content_type}, {"id", id}}});
  items_changed(cache, organization, project_number);
  return std::move(answer.data);
}

json::Value update_project_item(http::Client& http, const credentials::AuthenticationScheme& credential,
                                host::CacheService* cache, const std::string& organization,
                                std::int64_t project_number, std::int64_t item_id, const json::Array& fields) {
  try {
    RestRequest request{.method = "PATCH",
                        .path = projects_path(organization) + "/" + std::to_string(project_number) + "/items/" +
                                std::to_string(item_id)};
    json::Object body{{"fields", fields}};
    request.body = std::move(body);
    GithubAPIResponse answer = send_request_to_github(http, credential, request);
    items_changed(cache, organization, project_number);
    return std::move(answer.data);
  } catch (const std::exception& e) {
    log()->warn("Failed to update fields for item {}: {}", item_id, e.what());
    throw;
  }
}

}  // namespace vesk::github
