#include "github/helpers/search_launcher.hpp"

#include "common/callback.hpp"
#include "github/helpers/common.hpp"
#include "github/helpers/worker_availability.hpp"
#include "github/settings.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/queue/task_runner.hpp"
#include "host/runtime/work_limits.hpp"

#include <exception>

namespace vesk::github {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

}  // namespace

bool search_cached(const SearchKind& kind, host::CacheService& cache, const SearchRequest& request) {
  try {
    const std::string digest = token_digest(request.token);
    for (const auto& repository : request.repositories) {
      const auto list = cache.get(kind.list_key(digest, repository, request.parameters));
      if (!list || list->empty()) return false;
      if (request.query_project_details) {
        const auto details = cache.get(kind.details_key(digest, repository));
        if (!details || details->empty()) return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    log()->warn("Error reading cached search results: {}", e.what());
    return false;
  }
}

std::optional<json::Object> launch_search(const SearchKind& kind, const SearchServices& services,
                                          SearchRequest request, bool waiting) {
  host::CacheService& cache = *services.cache;
  // Answered now: from the cache, or in this process when no worker runs.
  if (search_cached(kind, cache, request) || services.workers == nullptr || !services.workers->available()) {
    const host::queue::TaskTime as_on_a_worker;
    return run_search(kind, services.deps, cache, nullptr, request);
  }
  // The workers answered the launcher's own (remembered) ping: no second one.
  // A caller that does not wait only has the chord started, so no thread is
  // held while the workers search.
  return run_search(kind, services.deps, cache, services.workers->queue(), request,
                    SearchRunOptions{.worker_available = true, .wait = waiting});
}

std::vector<std::string> resolve_search_repositories(http::Client& http,
                                                     const credentials::AuthenticationScheme& credential,
                                                     const std::optional<std::vector<std::string>>& repositories) {
  std::vector<std::string> names;
  if (!repositories) {
    for (const auto& repository : get_repository_objects(http, credential, std::nullopt)) {
      if (const auto* full_name = repository.if_contains("full_name"); full_name && full_name->is_string()) {
        names.emplace_back(full_name->get_string());
      }
    }
  } else {
    names = resolve_repositories(repositories);
  }
  if (names.empty()) throw host::BadRequestException("No repositories specified or could be resolved");
  // Every repository is at least one call per search; a search over part of
  // them would look like one over all.
  host::runtime::check_cap("repositories", names.size(), request_caps().max_repositories,
                         "VESK_MAX_REPOSITORIES_PER_REQUEST");
  return names;
}

void check_callback_urls(const SearchServices& services, const std::optional<std::vector<std::string>>& callback_urls) {
  if (callback_urls && services.deps.webhooks) services.deps.webhooks->check_callback_urls(*callback_urls);
}

bool has_callback_urls(const std::optional<std::vector<std::string>>& callback_urls) {
  return callback_urls && !callback_urls->empty();
}

}  // namespace vesk::github
