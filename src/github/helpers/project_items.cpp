#include "github/helpers/project_items.hpp"

#include "credentials/scheme.hpp"
#include "github/helpers/common.hpp"
#include "github/helpers/private_cache.hpp"
#include "github/helpers/worker_availability.hpp"
#include "github/tasks/get_list_project_items_task.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/queue/task_handle.hpp"
#include "host/queue/task_runner.hpp"

namespace vesk::github {

namespace items_task = get_list_project_items_task;

std::optional<json::Array> get_items_from_project(const SearchServices& services,
                                                  const credentials::AuthenticationScheme& credential,
                                                  const requests::GithubListProjectCardsRequest& request) {
  check_callback_urls(services, request.callback_urls);
  const std::int64_t page = get_sanitized_page(request.page);
  const std::int64_t per_page = get_sanitized_per_page(request.per_page);
  const bool has_callbacks = has_callback_urls(request.callback_urls);
  const bool waiting = request.waiting.value_or(false) && !has_callbacks;
  if (request.organization.empty() || request.number == 0) {
    throw host::BadRequestException("Organization and number must be provided");
  }
  const GetItemsFromProjectParameter parameter{.status = request.status,
                                               .type_ = request.type,
                                               .created_at_from = request.created_at_from,
                                               .created_at_to = request.created_at_to,
                                               .updated_at_from = request.updated_at_from,
                                               .updated_at_to = request.updated_at_to,
                                               .summarize = request.summarize.value_or(false),
                                               .callback_urls = request.callback_urls};
  auto& cache = *services.cache;
  const std::string token = credential.get_token();
  const std::string key =
      items_task::current_project_items_key(cache, request.organization, request.number, token_digest(token));

  std::optional<json::Value> cached;
  if (request.force_new.value_or(false)) {
    cache.remove(key);
  } else {
    cached = get_cached_data(cache, key, "project items");
  }
  if (cached && cached->is_array() && !cached->get_array().empty()) {
    std::vector<ProjectItem> items;
    for (const auto& item : cached->get_array()) items.push_back(ProjectItem::from_dict(item));
    return items_task::process_items_from_project_request(services.deps, items, parameter, page, per_page);
  }
  if (services.workers != nullptr && services.workers->available()) {
    const auto handle = items_task::start_items_task(*services.workers->queue(), cache, token, request.organization,
                                                     request.number, parameter, page, per_page);
    if (!waiting) return std::nullopt;
    return handle.get().as_array();
  }
  const host::queue::TaskTime as_on_a_worker;
  const auto items = items_task::get_items_from_project_process(*services.deps.http, credential, cache,
                                                                request.organization, request.number, key);
  return items_task::process_items_from_project_request(services.deps, items, parameter, page, per_page);
}

}  // namespace vesk::github
