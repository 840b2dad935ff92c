#pragma once
// Running a cross-repository search: from the cache when every repository's
// entries are there; else as a chord of one fetch task per repository with
// the body task when a worker answers; else in this process, the repositories
// fetched concurrently on the shared executor and merged in repository order.
// Every road gives the same answer and posts it to the callback URLs.

#include "github/tasks/search_support.hpp"
#include "json/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::host {
class CacheService;
}
namespace vesk::host::queue {
class TaskQueue;
}

namespace vesk::github {

// What tells the issue search and the pull-request search apart.
struct SearchKind {
  std::string fetch_task;  // registered task names
  std::string body_task;
  std::string cache_prefix;  // "github::issues" / "github::pull_requests"
  std::string auth_purpose;  // "search_issue_auth" / "search_pr_auth"
  std::int64_t ttl = 3600;
  // Keys of the list and project-details entries.
  std::function<std::string(const std::string& digest, const std::string& repository, const json::Object& parameters)>
      list_key;
  std::function<std::string(const std::string& digest, const std::string& repository)> details_key;
  // One repository's result [repository, records, project details, error].
  std::function<json::Array(http::Client&, host::CacheService&, const std::string& token, const std::string& digest,
                            const std::string& repository, const json::Object& parameters, bool query_project_details)>
      fetch;
  // The answer {"data", "meta"} from the per-repository results.
  std::function<json::Object(const json::Array& results, const json::Value& fields, const json::Object& parameters,
                             const json::Value& summarize)>
      body;
};

struct SearchRequest {
  std::string token;
  std::vector<std::string> repositories;  // "owner/name", in answer order
  json::Object parameters;
  json::Value fields;  // list of field texts
  json::Value summarize = nullptr;
  json::Value callback_urls = nullptr;
  bool query_project_details = false;
};

// Adds the kind's fetch and body tasks to `registry`.
void register_search_tasks(host::queue::TaskRegistry& registry, const SearchKind& kind, const GithubTaskDeps& deps);

// How a caller that already knows things about the workers runs a search.
struct SearchRunOptions {
  // The caller's own recent answer to whether a worker runs; none pings the
  // workers here.
  std::optional<bool> worker_available;
  // Whether the caller waits for the workers' answer. Without waiting, the
  // chord is started and the call returns at once without an answer; the
  // result reaches the callback URLs and the cache.
  bool wait = true;
};

// The answer {"data", "meta"}. `queue` may be null (no queue at all); a local
// queue counts as no worker, since its pool is the one this call fans out on.
[[nodiscard]] json::Object run_search(const SearchKind& kind, const GithubTaskDeps& deps, host::CacheService& cache,
                                      host::queue::TaskQueue* queue, const SearchRequest& request);
// The same, none when the chord was started for a caller that does not wait.
// Cached and in-process searches are always answered.
[[nodiscard]] std::optional<json::Object> run_search(const SearchKind& kind, const GithubTaskDeps& deps,
                                                     host::CacheService& cache, host::queue::TaskQueue* queue,
                                                     const SearchRequest& request, const SearchRunOptions& options);

// The per-repository results of an inline run, fetched concurrently on the
// executor (or one after another without one), in repository order.
[[nodiscard]] json::Array fetch_inline(const SearchKind& kind, const GithubTaskDeps& deps, host::CacheService& cache,
                                       const SearchRequest& request);

}  // namespace vesk::github
