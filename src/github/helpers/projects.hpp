#pragma once
// Projects V2 of an organisation over REST: the project list (fetched whole,
// cached, sorted and paged locally), one page of a project's fields, and the
// items: read, add, update. Every cached answer is the caller's own.

#include "github/responses/project.hpp"
#include "github/requests/projects.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class CacheService;
}

namespace vesk::github {

struct ProjectListQuery {
  bool force_new = false;
  std::optional<std::string> query;  // GitHub's search text for projects
  requests::OrderByField order_by = requests::OrderByField::NUMBER;
  requests::OrderByDirection direction = requests::OrderByDirection::DESC;
  std::optional<std::int64_t> per_page;  // clamped to 1..100, default 30
  std::optional<std::int64_t> page;      // at least 1, default 1
};

// One page of the organisation's projects in the order asked (titles ignore
// case, times compare as GitHub wrote them, ties keep GitHub's order). The
// whole list is fetched at most once per 900 s per caller and search text
// unless `force_new`; without a cache every call fetches. A list whose keys
// cannot be compared is logged and paged unsorted.
[[nodiscard]] std::pair<std::vector<Project>, ProjectListMeta> get_projects_list(
    http::Client& http, const credentials::AuthenticationScheme& credential, host::CacheService* cache,
    const std::string& organization, const ProjectListQuery& query = {});

// The sort of the project list alone, on GitHub's project objects.
[[nodiscard]] json::Array sort_projects(const json::Array& projects, requests::OrderByField order_by,
                                        requests::OrderByDirection direction);

struct ProjectFieldsQuery {
  std::int64_t per_page = 30;  // sent as given
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool force_new = false;
};

// One page of the project's fields as GitHub sends them, paged by GitHub's
// cursors; meta page 1, limit per_page, total the fields on this page, and
// has_next/has_prev from GitHub's Link header. Cached 900 s per caller, page
// size and cursors.
[[nodiscard]] std::pair<json::Array, ProjectListMeta> list_project_fields(http::Client& http,
                                                                          const credentials::AuthenticationScheme& credential,
                                                                          host::CacheService* cache,
                                                                          const std::string& organization,
                                                                          std::int64_t project_number,
                                                                          const ProjectFieldsQuery& query = {});

// GitHub's item object; cached 900 s per caller until the item or its project
// is changed through add_item_to_project or update_project_item.
[[nodiscard]] json::Value get_project_item(http::Client& http, const credentials::AuthenticationScheme& credential,
                                           host::CacheService* cache, const std::string& organization,
                                           std::int64_t project_number, std::int64_t item_id, bool force_new = false);

// Looks up the issue or pull request `content_number` of `organization`'s
// repository and adds it to the project. Throws host::BadRequestException
// "Invalid content type" before any request for a type other than "Issue" and
// "PullRequest", host::NotFoundException "Issue or pull request not found"
// when GitHub's answer carries no id.
[[nodiscard]] json::Value add_item_to_project(http::Client& http, const credentials::AuthenticationScheme& credential,
                                              host::CacheService* cache, const std::string& organization,
                                              std::int64_t project_number, const std::string& repository,
                                              std::int64_t content_number, const std::string& content_type);

// Sets the item's field values in one request ({"fields": fields}); failures
// are logged once and reach the caller.
[[nodiscard]] json::Value update_project_item(http::Client& http, const credentials::AuthenticationScheme& credential,
                                              host::CacheService* cache, const std::string& organization,
                                              std::int64_t project_number, std::int64_t item_id,
                                              const json::Array& fields);

// The generation that keys a project's cached items (see private_cache.hpp);
// the item listing keys its cached item list with it too.
[[nodiscard]] std::string project_items_generation(host::CacheService& cache, const std::string& organization,
                                                   std::int64_t project_number);

}  // namespace vesk::github
