#pragma once
// Every item of an organisation's Projects V2 project, swept through GraphQL
// 100 at a time and cached for 15 minutes, then filtered by status, type and
// dates and cut into a page or summarised field by field.

#include "github/responses/project.hpp"
#include "github/tasks/search_support.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::host::queue {
class TaskHandle;
}

namespace vesk::github {

struct GetItemsFromProjectParameter {
  std::optional<std::string> status;
  std::optional<std::string> type_;  // "type_" in JSON
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  bool summarize = false;
  std::optional<std::vector<std::string>> callback_urls;
  static const record::RecordType& record_type();
};

struct ProjectSummaryField {
  std::string field_name;
  json::Object summaries;  // value key -> count, highest first
  static const record::RecordType& record_type();
};

struct ProjectSummary {
  std::int64_t total_items = 0;
  std::vector<ProjectSummaryField> summary_fields;
  static const record::RecordType& record_type();
};

namespace get_list_project_items_task {

extern const std::string PROJECT_ITEMS_QUERY;
inline constexpr std::string_view kTaskName = "github.get_items_from_project_task";

// The item list's key: per organisation, project and caller (a private
// project's items are the caller's to see), and per generation of the
// project's items, so that one caller adding or updating an item makes every
// caller's list stale. Generation "0" (no change yet) leaves the key as it
// was without one.
[[nodiscard]] std::string project_items_key(const std::string& organization, std::int64_t number,
                                            const std::string& caller);
[[nodiscard]] std::string project_items_key(const std::string& organization, std::int64_t number,
                                            const std::string& caller, const std::string& generation);
// What a change to the project's items invalidates (see private_cache.hpp).
[[nodiscard]] std::string project_items_resource(const std::string& organization, std::int64_t number);
// The key under the project's current generation.
[[nodiscard]] std::string current_project_items_key(host::CacheService& cache, const std::string& organization,
                                                    std::int64_t number, const std::string& caller);

// The cached list, else every page of the project (then cached). Throws what
// the GraphQL call throws: a sweep cut short is an error, never a shorter
// list passed off as the project.
[[nodiscard]] std::vector<ProjectItem> get_items_from_project_process(http::Client& http,
                                                                      const credentials::AuthenticationScheme& auth_scheme,
                                                                      host::CacheService& cache_service,
                                                                      const std::string& organization,
                                                                      std::int64_t number, const std::string& key);

// Items whose `date_field` ("created_at" or "updated_at") text lies within
// the bounds, compared as text; an upper bound given as a bare date counts
// that whole day.
[[nodiscard]] std::vector<ProjectItem> filter_items_by_date(const std::vector<ProjectItem>& items,
                                                            const std::string& date_field,
                                                            const std::optional<std::string>& start_date,
                                                            const std::optional<std::string>& end_date);
[[nodiscard]] ProjectSummary summarize_items(const std::vector<ProjectItem>& items,
                                             const std::vector<std::string>& excluded_fields = {"Title", "Description"});
// [data, meta]: a page of items, or the summary, with the page meta.
[[nodiscard]] json::Array filter_and_page(const std::vector<ProjectItem>& items,
                                          const GetItemsFromProjectParameter& parameter, std::int64_t page,
                                          std::int64_t per_page);
// filter_and_page, posted to the parameter's callback URLs.
[[nodiscard]] json::Array process_items_from_project_request(const GithubTaskDeps& deps,
                                                             const std::vector<ProjectItem>& items,
                                                             const GetItemsFromProjectParameter& parameter,
                                                             std::int64_t page, std::int64_t per_page);

// Stores the caller's token for the task (encrypted under a key of this
// launch, deleted by the task once it is done) and queues it; the handle's
// result is [data, meta].
[[nodiscard]] host::queue::TaskHandle start_items_task(host::queue::TaskQueue& queue, host::CacheService& cache,
                                                       const std::string& token, const std::string& organization,
                                                       std::int64_t number, const GetItemsFromProjectParameter& parameter,
                                                       std::int64_t page, std::int64_t per_page);

void register_tasks(host::queue::TaskRegistry& registry, const GithubTaskDeps& deps);

}  // namespace get_list_project_items_task
}  // namespace vesk::github
