#include "github/helper/search_launcher.hpp"

#include "github/helper/common.hpp"
#include "github/helper/worker_availability.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/queue/executor.hpp"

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
    return run_search(kind, services.deps, cache, nullptr, request);
  }
  host::queue::TaskQueue* queue = services.workers->queue();
  if (waiting) return run_search(kind, services.deps, cache, queue, request);
  // The chord runs on the workers; this process only starts it and lets go.
  // Starting and waiting happen on the shared executor so the request is
  // answered at once; the wait is bounded by the queue's result deadline.
  // The job holds no reference to the executor it runs on (it must never be
  // the one to destroy it); should it fall back to fetching here, it fetches
  // one repository after another.
  SearchServices detached = services;
  detached.deps.executor = nullptr;
  auto start = [kind, detached, request]() {
    try {
      (void)run_search(kind, detached.deps, *detached.cache, detached.workers->queue(), request);
    } catch (const std::exception& e) {
      log()->error("Background search failed: {}", e.what());
    }
  };
  if (services.deps.executor == nullptr || !services.deps.executor->try_submit(start)) {
    // No room to let it go: the caller waits rather than the search being lost.
    return run_search(kind, services.deps, cache, queue, request);
  }
  return std::nullopt;
}

std::vector<std::string> resolve_search_repositories(http::Client& http,
                                                     const auth::AuthenticationScheme& credential,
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
  return names;
}

bool has_callback_urls(const std::optional<std::vector<std::string>>& callback_urls) {
  return callback_urls && !callback_urls->empty();
}

}  // namespace vesk::github
