#include "github/tasks/get_list_project_items_task.hpp"

#include "common/callback.hpp"
#include "credentials/bearer.hpp"
#include "filter/lower_case.hpp"
#include "github/constants.hpp"
#include "github/services/graphql/answer_path.hpp"
#include "github/services/errors.hpp"
#include "github/services/graphql/client.hpp"
#include "github/helpers/pagination.hpp"
#include "github/helpers/private_cache.hpp"
#include "host/cache/cache_service.hpp"
#include "host/logging.hpp"
#include "host/runtime/page_walk.hpp"
#include "host/queue/task_handle.hpp"
#include "host/queue/task_queue.hpp"
#include "host/queue/task_registry.hpp"
#include "json/float_text.hpp"
#include "record/typed_record.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace vesk::github {

const record::RecordType& GetItemsFromProjectParameter::record_type() {
  using T = GetItemsFromProjectParameter;
  static const auto type = record::Record<T>("GetItemsFromProjectParameter")
                               .description("Get items from project parameter.")
                               .field(&T::status, "status", {.default_value = nullptr})
                               .field(&T::type_, "type_", {.default_value = nullptr})
                               .field(&T::created_at_from, "created_at_from", {.default_value = nullptr})
                               .field(&T::created_at_to, "created_at_to", {.default_value = nullptr})
                               .field(&T::updated_at_from, "updated_at_from", {.default_value = nullptr})
                               .field(&T::updated_at_to, "updated_at_to", {.default_value = nullptr})
                               .field(&T::summarize, "summarize", {.default_value = false})
                               .field(&T::callback_urls, "callback_urls", {.default_value = nullptr})
                               .build();
  return *type;
}

const record::RecordType& ProjectSummaryField::record_type() {
  using T = ProjectSummaryField;
  static const auto type = record::Record<T>("ProjectSummaryField")
                               .description("Project summary field.")
                               .field(&T::field_name, "field_name", {.description = "Field name"})
                               .field(&T::summaries, "summaries", {.description = "Dictionary value"})
                               .build();
  return *type;
}

const record::RecordType& ProjectSummary::record_type() {
  using T = ProjectSummary;
  static const auto type =
      record::Record<T>("ProjectSummary")
          .description("Project summary.")
          .field(&T::total_items, "total_items", {.description = "Total number of items in the project"})
          .field(&T::summary_fields, "summary_fields", {.description = "Summary fields"})
          .build();
  return *type;
}

namespace get_list_project_items_task {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

constexpr std::string_view kOperation = R"(
query GetProjectItems($org: String!, $number: Int!, $cursor: String) {
    organization(login: $org) {
        projectV2(number: $number) {
            items(first: 100, after: $cursor) {
                pageInfo {
                    hasNextPage
                    endCursor
                }
                nodes {
                    ...ProjectItemFragment
                }
            }
        }
    }
}
)";

bool is_bare_date(std::string_view text) { return text.size() == 10 && text[4] == '-' && text[7] == '-'; }

const std::string& date_of(const ProjectItem& item, const std::string& field) {
  return field == "updated_at" ? item.updated_at : item.created_at;
}

// The summary key of one field value.
std::string value_key(const GQLProjectItemFieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if (!v.value) return "None";
        if constexpr (std::is_same_v<V, GQLProjectItemFieldNumberValue>) {
          const double number = *v.value;
          const double nearest = std::round(number);
          if (std::fabs(number - nearest) < 0.01) return std::to_string(static_cast<long long>(nearest));
          return json::python_float(number);
        } else if constexpr (std::is_same_v<V, GQLProjectItemFieldDateValue>) {
          return to_date_text(*v.value);
        } else {
          return *v.value;
        }
      },
      value);
}

const std::string& name_of(const GQLProjectItemFieldValue& value) {
  return std::visit([](const auto& v) -> const std::string& { return v.name; }, value);
}

std::optional<std::int64_t> int_arg(const json::Object& kwargs, std::string_view key) {
  const auto* value = kwargs.if_contains(key);
  if (value == nullptr || !value->is_int64()) return std::nullopt;
  return value->get_int64();
}

}  // namespace

const std::string PROJECT_ITEMS_QUERY = std::string(PROJECT_ITEM_FRAGMENT) + "\n\n" + std::string(kOperation);

std::string project_items_key(const std::string& organization, std::int64_t number, const std::string& caller) {
  return host::CacheService::build_key({GITHUB_PROJECTS_CACHE_KEY, "item", organization, std::to_string(number), caller});
}

std::string project_items_key(const std::string& organization, std::int64_t number, const std::string& caller,
                              const std::string& generation) {
  if (generation == "0") return project_items_key(organization, number, caller);
  return host::CacheService::build_key(
      {GITHUB_PROJECTS_CACHE_KEY, "item", organization, std::to_string(number), caller, generation});
}

std::string project_items_resource(const std::string& organization, std::int64_t number) {
  return "project_items:" + organization + "/" + std::to_string(number);
}

std::string current_project_items_key(host::CacheService& cache, const std::string& organization, std::int64_t number,
                                      const std::string& caller) {
  return project_items_key(organization, number, caller,
                           cache_generation(cache, project_items_resource(organization, number)));
}

std::vector<ProjectItem> get_items_from_project_process(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                                                        host::CacheService& cache_service,
                                                        const std::string& organization, std::int64_t number,
                                                        const std::string& key) {
  // A failing or garbled cache entry is a miss, as it is for the route that
  // called here after its own look-up: the items are swept again.
  if (const auto cached = get_cached_data(cache_service, key, "project items"); cached && cached->is_array()) {
    std::vector<ProjectItem> items;
    for (const auto& entry : cached->get_array()) items.push_back(ProjectItem::from_dict(entry));
    log()->debug("Retrieved {} items from cache", items.size());
    return items;
  }
  json::Object variables{{"org", organization}, {"number", number}, {"cursor", nullptr}};
  std::vector<ProjectItem> items;
  std::optional<std::string> cursor;
  host::runtime::PageWalk walk;
  for (;;) {
    walk.next_page_or_refuse("listing of the project's items");
    const auto data = query_github_gql(http, auth_scheme, PROJECT_ITEMS_QUERY, variables);
    const auto& connection = answer_object(data, {"organization", "projectV2", "items"});
    const auto& nodes = connection_nodes(connection);
    for (const auto& node : nodes) items.push_back(ProjectItem::from_github(node));
    walk.add_items(nodes.size());
    cursor = next_page_cursor(connection, cursor, "project items");
    if (!cursor) break;
    variables["cursor"] = *cursor;
  }
  json::Array stored;
  for (const auto& item : items) stored.push_back(item.model_dump());
  set_cached_data(cache_service, key, stored, std::chrono::seconds(GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS));
  log()->debug("Retrieved {} items, cached in {}", items.size(), key);
  return items;
}

std::vector<ProjectItem> filter_items_by_date(const std::vector<ProjectItem>& items, const std::string& date_field,
                                              const std::optional<std::string>& start_date,
                                              const std::optional<std::string>& end_date) {
  log()->debug("Filtering items by '{}' with range: {} to {}", date_field, start_date.value_or("None"),
               end_date.value_or("None"));
  std::vector<ProjectItem> out;
  for (const auto& item : items) {
    const std::string& value = date_of(item, date_field);
    if (value.empty()) continue;
    if (start_date && value < *start_date) continue;
    if (end_date) {
      // A bare date as the upper bound keeps the items of that day, whose
      // stored text carries a time and would otherwise sort after it.
      const std::string_view compared = is_bare_date(*end_date) ? std::string_view(value).substr(0, 10) : value;
      if (compared > *end_date) continue;
    }
    out.push_back(item);
  }
  return out;
}

ProjectSummary summarize_items(const std::vector<ProjectItem>& items, const std::vector<std::string>& excluded_fields) {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::int64_t>>>> fields;
  for (const auto& item : items) {
    for (const auto& value : item.field_values) {
      const std::string& name = name_of(value);
      if (std::find(excluded_fields.begin(), excluded_fields.end(), name) != excluded_fields.end()) continue;
      auto field = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
      if (field == fields.end()) {
        fields.push_back({name, {}});
        field = fields.end() - 1;
      }
      const std::string key = value_key(value);
      auto counted = std::find_if(field->second.begin(), field->second.end(), [&](const auto& c) { return c.first == key; });
      if (counted == field->second.end()) {
        field->second.push_back({key, 1});
      } else {
        ++counted->second;
      }
    }
  }
  ProjectSummary summary;
  summary.total_items = static_cast<std::int64_t>(items.size());
  for (auto& [name, counts] : fields) {
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    ProjectSummaryField field{name, {}};
    for (const auto& [key, count] : counts) field.summaries[key] = count;
    summary.summary_fields.push_back(std::move(field));
  }
  return summary;
}

json::Array filter_and_page(const std::vector<ProjectItem>& items, const GetItemsFromProjectParameter& parameter,
                            std::int64_t page, std::int64_t per_page) {
  std::vector<ProjectItem> kept = items;
  if (parameter.status) {
    log()->debug("Filtering by status: {}", *parameter.status);
    const std::string wanted = vesk::filter::lower_case(*parameter.status);
    std::erase_if(kept, [&](const ProjectItem& item) { return vesk::filter::lower_case(item.status) != wanted; });
  }
  if (parameter.type_ && !parameter.type_->empty()) {
    log()->debug("Filtering by type: {}", *parameter.type_);
    const std::string wanted = vesk::filter::lower_case(*parameter.type_);
    std::erase_if(kept, [&](const ProjectItem& item) { return vesk::filter::lower_case(item.type) != wanted; });
  }
  kept = filter_items_by_date(kept, "created_at", parameter.created_at_from, parameter.created_at_to);
  kept = filter_items_by_date(kept, "updated_at", parameter.updated_at_from, parameter.updated_at_to);
  const auto total = static_cast<std::int64_t>(kept.size());
  json::Value data;
  if (parameter.summarize) {
    data = record::to_json(summarize_items(kept));
  } else {
    log()->debug("Pagination: {} total items, page {}, per_page {}", total, page, per_page);
    json::Array page_items;
    const auto [first, end] = local_page_range(page, per_page, total);
    for (std::int64_t i = first; i < end; ++i) page_items.push_back(kept[static_cast<std::size_t>(i)].model_dump());
    data = std::move(page_items);
  }
  json::Object meta = local_page_meta(page, per_page, total);
  return json::Array{std::move(data), std::move(meta)};
}

json::Array process_items_from_project_request(const GithubTaskDeps& deps, const std::vector<ProjectItem>& items,
                                               const GetItemsFromProjectParameter& parameter, std::int64_t page,
                                               std::int64_t per_page) {
  auto answer = filter_and_page(items, parameter, page, per_page);
  if (!deps.webhooks || !parameter.callback_urls || parameter.callback_urls->empty()) return answer;
  json::Array urls;
  for (const auto& url : *parameter.callback_urls) urls.emplace_back(url);
  auto body = [&] { return common::callback::CallbackResult{answer, urls}; };
  return common::callback::with_callbacks(*deps.webhooks, body)().as_array();
}

host::queue::TaskHandle start_items_task(host::queue::TaskQueue& queue, host::CacheService& cache,
                                         const std::string& token, const std::string& organization,
                                         std::int64_t number, const GetItemsFromProjectParameter& parameter,
                                         std::int64_t page, std::int64_t per_page) {
  const std::string caller = token_digest(token);
  const auto credential =
      store_launch_credential(cache, GITHUB_PROJECTS_CACHE_KEY, "item_auth", caller, token,
                              std::chrono::seconds(GITHUB_PROJECTS_DEFAULT_TTL_IN_SECONDS));
  return queue.delay(std::string(kTaskName), {},
                     json::Object{{"organization", organization},
                                  {"number", number},
                                  {"auth_schema_key", credential.auth_key},
                                  {"credential_key", credential.credential_key},
                                  {"item_key", current_project_items_key(cache, organization, number, caller)},
                                  {"parameter", record::to_json(parameter)},
                                  {"page", page},
                                  {"per_page", per_page}});
}

void register_tasks(host::queue::TaskRegistry& registry, const GithubTaskDeps& deps) {
  registry.add(std::string(kTaskName), [deps](host::queue::TaskContext& context, const json::Array&,
                                              const json::Object& kwargs) -> json::Value {
    auto& cache = context.cache();
    const auto* parameter_value = kwargs.if_contains("parameter");
    const auto parameter = record::from_json<GetItemsFromProjectParameter>(
        parameter_value != nullptr ? *parameter_value : json::Value(json::Object{}));
    const std::string auth_key = text_arg(kwargs, "auth_schema_key");
    const credentials::BearerTokenAuthentication credential(
        read_launch_credential(cache, auth_key, text_arg(kwargs, "credential_key")));
    const auto items = get_items_from_project_process(*deps.http, credential, cache, text_arg(kwargs, "organization"),
                                                      int_arg(kwargs, "number").value_or(0), text_arg(kwargs, "item_key"));
    auto answer = process_items_from_project_request(deps, items, parameter, std::max<std::int64_t>(1, int_arg(kwargs, "page").value_or(1)),
                                                     std::clamp<std::int64_t>(int_arg(kwargs, "per_page").value_or(DEFAULT_ITEM_PER_PAGE), 1, MAXIMUM_ITEM_PER_PAGE));
    // Done: a redelivery after this point would find the list cached anyway.
    cache.remove(auth_key);
    return answer;
  });
}

}  // namespace get_list_project_items_task
}  // namespace vesk::github
