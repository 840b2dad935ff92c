#include "github/tasks/search_launch.hpp"

#include "common/callback.hpp"
#include "host/cache/cache_service.hpp"
#include "host/logging.hpp"
#include "github/services/rate_limit.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"
#include "host/queue/local_task_queue.hpp"
#include "host/queue/task_errors.hpp"
#include "host/queue/task_queue.hpp"

#include <chrono>

namespace vesk::github {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

// How long a worker has to answer before the search runs in this process.
constexpr std::chrono::milliseconds kPingTimeout{1000};

json::Value arg_or_null(const json::Object& kwargs, std::string_view key) {
  const auto* value = kwargs.if_contains(key);
  return value ? *value : json::Value(nullptr);
}

json::Object object_arg(const json::Object& kwargs, std::string_view key) {
  const auto* value = kwargs.if_contains(key);
  return value != nullptr && value->is_object() ? value->get_object() : json::Object{};
}

// The answer, posted to the callback URLs when there are any.
json::Object answer_and_post(const SearchKind& kind, const GithubTaskDeps& deps, const json::Array& results,
                             const json::Value& fields, const json::Object& parameters, const json::Value& summarize,
                             const json::Value& callback_urls) {
  auto body = [&]() {
    return common::callback::CallbackResult{kind.body(results, fields, parameters, summarize), callback_urls};
  };
  if (!deps.webhooks) return kind.body(results, fields, parameters, summarize);
  return common::callback::with_callbacks(*deps.webhooks, body)().as_object();
}

bool all_cached(const SearchKind& kind, host::CacheService& cache, const SearchRequest& request,
                const std::string& digest, json::Array& results) {
  for (const auto& repository : request.repositories) {
    const auto list = cache.get(kind.list_key(digest, repository, request.parameters));
    if (!list || list->empty()) return false;
    json::Value details = json::Object{};
    if (request.query_project_details) {
      const auto stored = cache.get(kind.details_key(digest, repository));
      if (!stored || stored->empty()) return false;
      details = json::parse(*stored);
    }
    results.push_back(json::Array{json::Value(repository), json::parse(*list), details, nullptr});
  }
  return true;
}

bool worker_available(host::queue::TaskQueue* queue) {
  if (queue == nullptr || dynamic_cast<host::queue::LocalTaskQueue*>(queue) != nullptr) return false;
  try {
    return queue->ping(kPingTimeout);
  } catch (const host::queue::BrokerError& e) {
    log()->warn("The task broker did not answer, searching in this process: {}", e.what());
    return false;
  }
}

}  // namespace

void register_search_tasks(host::queue::TaskRegistry& registry, const SearchKind& kind, const GithubTaskDeps& deps) {
  registry.add(kind.fetch_task, [kind, deps](host::queue::TaskContext& context, const json::Array&,
                                             const json::Object& kwargs) -> json::Value {
    auto& cache = context.cache();
    const std::string token =
        read_launch_credential(cache, text_arg(kwargs, "auth_key"), text_arg(kwargs, "credential_key"));
    const auto* details = kwargs.if_contains("query_project_details");
    return kind.fetch(*deps.http, cache, token, text_arg(kwargs, "encrypted_token"), text_arg(kwargs, "repository"),
                      object_arg(kwargs, "parameters"), details != nullptr && details->is_bool() && details->get_bool());
  });
  registry.add(kind.body_task, [kind, deps](host::queue::TaskContext& context, const json::Array& args,
                                            const json::Object& kwargs) -> json::Value {
    // The credential served the fetches; whatever the body's outcome, it is
    // no longer needed.
    struct Forget {
      host::CacheService& cache;
      std::string key;
      ~Forget() {
        // Gone with the requester or not, the credential must not stay behind.
        if (!key.empty()) host::runtime::try_detached("deleting a search credential", [&] { cache.remove(key); });
      }
    } forget{context.cache(), kwargs.contains("auth_key") ? text_arg(kwargs, "auth_key") : std::string()};
    const json::Array results = !args.empty() && args.at(0).is_array() ? args.at(0).get_array() : json::Array{};
    return answer_and_post(kind, deps, results, arg_or_null(kwargs, "fields"), object_arg(kwargs, "parameters"),
                           arg_or_null(kwargs, "summarize"), arg_or_null(kwargs, "callback_urls"));
  });
}

json::Array fetch_inline(const SearchKind& kind, const GithubTaskDeps& deps, host::CacheService& cache,
                         const SearchRequest& request) {
  const std::string digest = token_digest(request.token);
  auto fetch_one = [&](const std::string& repository) -> json::Value {
    return kind.fetch(*deps.http, cache, request.token, digest, repository, request.parameters,
                      request.query_project_details);
  };
  json::Array results;
  if (deps.executor) {
    // Each repository retries its own calls (fetch_repository) and reports
    // its own failure; the token's bound is shared with its other requests.
    for (auto& result : host::runtime::fan_out(*deps.executor, request.repositories, fetch_one,
                                             {.credential = github_fan_out_key(digest)})) {
      results.push_back(std::move(result));
    }
  } else {
    for (const auto& repository : request.repositories) results.push_back(fetch_one(repository));
  }
  return results;
}

json::Object run_search(const SearchKind& kind, const GithubTaskDeps& deps, host::CacheService& cache,
                        host::queue::TaskQueue* queue, const SearchRequest& request) {
  // A waiting run always ends with an answer.
  return *run_search(kind, deps, cache, queue, request, SearchRunOptions{});
}

std::optional<json::Object> run_search(const SearchKind& kind, const GithubTaskDeps& deps, host::CacheService& cache,
                                       host::queue::TaskQueue* queue, const SearchRequest& request,
                                       const SearchRunOptions& options) {
  const std::string digest = token_digest(request.token);
  json::Array cached;
  if (all_cached(kind, cache, request, digest, cached)) {
    return answer_and_post(kind, deps, cached, request.fields, request.parameters, request.summarize,
                           request.callback_urls);
  }
  const bool workers = queue != nullptr && options.worker_available ? *options.worker_available : worker_available(queue);
  if (!workers) {
    const auto results = fetch_inline(kind, deps, cache, request);
    return answer_and_post(kind, deps, results, request.fields, request.parameters, request.summarize,
                           request.callback_urls);
  }
  const auto credential = store_launch_credential(cache, kind.cache_prefix, kind.auth_purpose, digest, request.token,
                                                  std::chrono::seconds(kind.ttl));
  std::vector<host::queue::TaskSignature> header;
  for (const auto& repository : request.repositories) {
    header.push_back({kind.fetch_task,
                      {},
                      json::Object{{"auth_key", credential.auth_key},
                                   {"credential_key", credential.credential_key},
                                   {"encrypted_token", digest},
                                   {"repository", repository},
                                   {"parameters", request.parameters},
                                   {"query_project_details", request.query_project_details}}});
  }
  host::queue::TaskSignature body{kind.body_task,
                                  {},
                                  json::Object{{"fields", request.fields},
                                               {"parameters", request.parameters},
                                               {"summarize", request.summarize},
                                               {"callback_urls", request.callback_urls},
                                               {"auth_key", credential.auth_key}}};
  const auto handle = queue->chord(std::move(header), std::move(body));
  if (!options.wait) return std::nullopt;
  return handle.get().as_object();
}

}  // namespace vesk::github
