#pragma once
// What the cross-repository search launchers (issues, pull requests) share:
// choosing the road of one search and honouring the caller's wish to wait.
//
//  - every repository's entries cached: answered now from the cache;
//  - no worker answers: run in this process and answered now, whatever
//    `waiting` says;
//  - a worker answers and the caller waits: the chord's answer, waited for
//    within the task queue's deadline;
//  - a worker answers and the caller does not wait (or gave callback URLs):
//    the chord is started and nothing is answered; the result reaches the
//    callback URLs and the cache.

#include "github/tasks/search_launch.hpp"
#include "json/json.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class CacheService;
}

namespace vesk::github {

class WorkerAvailability;

// The services a launcher runs a search with.
struct SearchServices {
  GithubTaskDeps deps;
  std::shared_ptr<host::CacheService> cache;
  std::shared_ptr<WorkerAvailability> workers;
};

// The answer {"data", "meta"}, or none when the search was left to the
// workers. `waiting` is already false when callback URLs were given.
[[nodiscard]] std::optional<json::Object> launch_search(const SearchKind& kind, const SearchServices& services,
                                                        SearchRequest request, bool waiting);

// Every repository's entries are in the cache (a cached empty list counts);
// a failing cache read counts as a miss.
[[nodiscard]] bool search_cached(const SearchKind& kind, host::CacheService& cache, const SearchRequest& request);

// The "owner/name" list a search covers: every repository of DEFAULT_OWNER
// when `repositories` is absent, else the names completed with DEFAULT_OWNER.
// Throws host::BadRequestException "No repositories specified or could be
// resolved" for an empty outcome.
[[nodiscard]] std::vector<std::string> resolve_search_repositories(
    http::Client& http, const credentials::AuthenticationScheme& credential,
    const std::optional<std::vector<std::string>>& repositories);

// Refuses callback URLs that no webhook could reach (422) before any work
// starts, rather than dropping them when the result is ready.
void check_callback_urls(const SearchServices& services, const std::optional<std::vector<std::string>>& callback_urls);

// Whether callback URLs were given: then the caller does not wait.
[[nodiscard]] bool has_callback_urls(const std::optional<std::vector<std::string>>& callback_urls);

}  // namespace vesk::github
