#include "github/helpers/commits.hpp"

#include "credentials/scheme.hpp"
#include "common/callback.hpp"
#include "github/constants.hpp"
#include "github/helpers/common.hpp"
#include "github/services/rate_limit.hpp"
#include "github/helpers/worker_availability.hpp"
#include "github/tasks/get_all_pr_commits_task.hpp"
#include "github/utils/commit.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/queue/task_runner.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"
#include "host/queue/task_handle.hpp"
#include "record/typed_record.hpp"

#include <chrono>
#include <exception>

namespace vesk::github {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github.helper.commits"); }

json::Array texts(const std::vector<std::string>& values) {
  json::Array out;
  for (const auto& value : values) out.emplace_back(value);
  return out;
}

// Builds the final answer, then posts it to every URL stored for the caller's
// search (this call's among them) and forgets them.
std::pair<json::Object, json::Array> final_result(const SearchServices& services, const std::string& callback_key,
                                                  const std::vector<std::string>& repositories,
                                                  const json::Array& commits, json::Array errors, bool summarize) {
  auto result = get_wrapped_result(repositories, commits, std::move(errors), summarize);
  auto& cache = *services.cache;
  const auto urls = common::callback::get_callback_urls(cache, callback_key);
  if (!urls.empty()) {
    common::callback::delete_callback_urls(cache, callback_key);
    if (services.deps.webhooks) {
      services.deps.webhooks->post_callbacks(texts(urls), json::Array{result.first, result.second});
    }
  }
  return result;
}

struct RepositoryOutcome {
  bool processing = false;
  json::Array commits;
  std::optional<std::string> error;
};

RepositoryOutcome collect_here(const SearchServices& services, const std::string& token, const std::string& caller,
                               const std::string& repository, const SearchFilters& filters) {
  RepositoryOutcome outcome;
  try {
    auto& cache = *services.cache;
    auto [processing, cached] = get_cached_data(cache, repository, filters, caller);
    if (processing) {
      outcome.processing = true;
      return outcome;
    }
    if (!cached) {
      // Retried here: the failure becomes this repository's error below, so
      // the fan-out never sees it to retry.
      host::runtime::retry_when_asked(
          [&] {
            get_all_pr_commits_task::collect_repository_commits(*services.deps.http, cache, token, repository,
                                                                filters, caller);
          },
          github_retry_after);
      cached = get_cached_data(cache, repository, filters, caller).second;
    }
    if (cached) outcome.commits = std::move(*cached);
    log()->info("Retrieved {} commits from {}", outcome.commits.size(), repository);
  } catch (const host::runtime::RequesterStopped&) {
    throw;
  } catch (const std::exception& e) {
    outcome.error = "Error processing repository " + repository + ": " + e.what();
    log()->error("{}", *outcome.error);
  }
  return outcome;
}

}  // namespace

CommitSearchArgs commit_search_args(const requests::SearchCommitsRequest& request) {
  CommitSearchArgs args{.repositories = request.repositories,
                        .since = request.since,
                        .until = request.until,
                        .author = request.author,
                        .summarize = request.summarize.value_or(false),
                        .callback_urls = request.callback_urls,
                        .waiting = request.waiting};
  if (request.fields && !request.fields->empty()) {
    std::vector<std::string> names;
    for (const auto field : *request.fields) names.push_back(record::to_json(field).as_string().c_str());
    args.fields = std::move(names);
  } else if (request.response_fields && !request.response_fields->empty()) {
    args.fields = request.response_fields;
  }
  return args;
}

json::Object commit_search_processing_answer(const std::vector<std::string>& repositories) {
  return json::Object{{"repositories", texts(repositories)},
                      {"total_commits", 0},
                      {"commits", json::Array{}},
                      {"is_processing", true}};
}

std::pair<json::Object, json::Array> search_repository_commits(const SearchServices& services,
                                                               const credentials::AuthenticationScheme& credential,
                                                               const CommitSearchArgs& args) {
  if (services.cache == nullptr) throw std::invalid_argument("cache_service is required");
  auto& cache = *services.cache;
  check_callback_urls(services, args.callback_urls);
  const bool has_callbacks = has_callback_urls(args.callback_urls);
  const bool waiting = args.waiting.value_or(false) && !has_callbacks;
  const std::string token = credential.get_token();
  const std::string caller = token_digest(token);

  SearchFilters filters{.author = args.author,
                        .since_date = convert_to_datetime(args.since),
                        .until_date = convert_to_datetime(args.until),
                        .fields = args.fields && !args.fields->empty() ? args.fields : std::nullopt};
  const auto repositories = resolve_search_repositories(*services.deps.http, credential, args.repositories);

  const std::string callback_key = commit_search_callback_key(caller, generate_search_commit_key(repositories, filters));
  if (has_callbacks) {
    // Kept as long as the lists they wait for, so a search that never ends
    // leaves no list behind.
    common::callback::save_callback_urls(cache, callback_key, *args.callback_urls,
                                         std::chrono::seconds(GITHUB_PR_COMMITS_CACHE_TTL));
  }

  auto [processing, cached] = get_all_cached_data(cache, repositories, filters, caller);
  if (processing) return {commit_search_processing_answer(repositories), json::Array{}};
  if (cached) return final_result(services, callback_key, repositories, *cached, json::Array{}, args.summarize);

  if (services.workers == nullptr || !services.workers->available()) {
    const host::queue::TaskTime as_on_a_worker;
    const auto collect = [&](const std::string& repository) {
      return collect_here(services, token, caller, repository, filters);
    };
    std::vector<RepositoryOutcome> outcomes;
    if (services.deps.executor) {
      outcomes = host::runtime::fan_out(*services.deps.executor, repositories, collect,
                                      {.credential = github_fan_out_key(caller)});
    } else {
      for (const auto& repository : repositories) outcomes.push_back(collect(repository));
    }
    json::Array commits;
    json::Array errors;
    bool in_progress = false;
    for (auto& outcome : outcomes) {
      in_progress = in_progress || outcome.processing;
      if (outcome.error) errors.emplace_back(*outcome.error);
      for (auto& commit : outcome.commits) commits.push_back(std::move(commit));
    }
    if (in_progress) {
      log()->info("Processing commits - cache miss, processing in progress");
      return {commit_search_processing_answer(repositories), std::move(errors)};
    }
    log()->info("Processing commits - returning cached results");
    return final_result(services, callback_key, repositories, commits, std::move(errors), args.summarize);
  }

  // The chord's body posts the answer to the stored callback URLs itself.
  get_all_pr_commits_task::CommitSearch search{.token = token,
                                               .repositories = repositories,
                                               .filters = filters,
                                               .summarize = args.summarize};
  const auto handle = get_all_pr_commits_task::start_commit_search(*services.workers->queue(), cache, search);
  if (!waiting) return {commit_search_processing_answer(repositories), json::Array{}};
  const json::Value outcome = handle.get();
  const auto& pair = outcome.as_array();
  return {pair.at(0).as_object(), pair.size() > 1 && pair.at(1).is_array() ? pair.at(1).get_array() : json::Array{}};
}

}  // namespace vesk::github
