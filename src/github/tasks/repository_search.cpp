#include "github/tasks/repository_search.hpp"

#include "credentials/bearer.hpp"
#include "github/helpers/common.hpp"
#include "github/services/graphql/project_details.hpp"
#include "github/services/rate_limit.hpp"
#include "github/tasks/search_support.hpp"
#include "host/cache/cache_service.hpp"
#include "host/logging.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/fan_out.hpp"

#include <algorithm>
#include <chrono>

namespace vesk::github::repository_search {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

// The cached value under key(), else load() stored for `ttl`, tried again
// when GitHub asks for it; any other failure is logged and answered as
// `empty` with its message. A caller that left stops the whole search.
template <typename Value, typename Key, typename Load, typename Read>
std::pair<Value, json::Value> cached_or_loaded(host::CacheService& cache, std::int64_t ttl, Key key, Load load,
                                               Read read, std::string_view failure, const std::string& repository) {
  try {
    const std::string cache_key = key();
    if (const auto cached = cache.get(cache_key); cached && !cached->empty()) return {read(json::parse(*cached)), nullptr};
    Value value = host::runtime::retry_when_asked(load, github_retry_after);
    cache.set(cache_key, json::dump(value), std::chrono::seconds(ttl));
    return {std::move(value), nullptr};
  } catch (const host::runtime::RequesterStopped&) {
    throw;
  } catch (const std::exception& e) {
    log()->error("{} {}: {}", failure, repository, e.what());
    return {Value{}, json::Value(e.what())};
  }
}

}  // namespace

json::Value entry(const json::Object& record, std::string_view key) {
  const auto* value = record.if_contains(key);
  return value ? *value : json::Value(nullptr);
}

json::Array fetch_repository(const RepositoryFetch& fetch, http::Client& http, host::CacheService& cache,
                             const std::string& token, const std::string& digest, const std::string& repository,
                             const json::Object& parameters, bool query_project_details) {
  const credentials::BearerTokenAuthentication credential(token);
  json::Object details;
  json::Value details_error = nullptr;
  if (query_project_details) {
    std::tie(details, details_error) = cached_or_loaded<json::Object>(
        cache, fetch.ttl, [&] { return fetch.details_key(digest, repository); },
        [&] {
          const auto [owner, name] = split_repository(repository);
          return fetch.details(http, credential, owner, name);
        },
        [](const json::Value& stored) { return stored.as_object(); }, "Error getting project details for",
        repository);
  }
  const std::string failure = "Error retrieving " + std::string(fetch.records_name) + " for";
  auto [records, records_error] = cached_or_loaded<json::Array>(
      cache, fetch.ttl, [&] { return fetch.list_key(digest, repository, parameters); },
      [&] {
        const auto [owner, name] = split_repository(repository);
        return fetch.list(http, credential, owner, name, repository, parameters);
      },
      [](const json::Value& stored) { return stored.as_array(); }, failure, repository);
  const bool listing_failed = records_error.is_string() && !records_error.get_string().empty();
  return json::Array{json::Value(repository), std::move(records), std::move(details),
                     listing_failed ? records_error : details_error};
}

GatheredResults gather_results(const json::Array& results, const RepositoryFilter& filter) {
  GatheredResults out;
  for (const auto& value : results) {
    if (!value.is_array() || value.get_array().size() != 4) {
      throw std::invalid_argument("A repository's search result must hold four values");
    }
    const auto& result = value.get_array();
    const std::string repository = result[0].is_string() ? std::string(result[0].get_string()) : std::string();
    const auto details = read_project_details(result[2]);
    out.repositories.push_back(result[0]);
    const json::Array records = result[1].is_array() ? result[1].get_array() : json::Array{};
    for (auto& record : filter(records, repository, details)) out.records.push_back(std::move(record));
    if (result[3].is_string() && !result[3].get_string().empty()) out.errors.push_back(result[3]);
  }
  return out;
}

json::Object summarised_result(const AnswerNames& names, const json::Array& repositories,
                               const std::vector<json::Object>& records, const std::vector<std::string>& fields,
                               bool summarize) {
  const auto has = [&](std::string_view name) { return std::find(fields.begin(), fields.end(), name) != fields.end(); };
  json::Array kept;
  const std::size_t keep = summarize ? std::min(kSummaryLength, records.size()) : records.size();
  for (std::size_t i = 0; i < keep; ++i) kept.push_back(records[i]);
  json::Object result{{"repositories", repositories},
                      {std::string(names.total), static_cast<std::int64_t>(records.size())},
                      {std::string(names.records), std::move(kept)}};
  if (has(names.person)) result[std::string(names.person) + "_summary"] = count_items(records, names.person);
  if (has("assignee")) result["assignee_summary"] = count_items(records, "assignee");
  return result;
}

json::Object answer(const AnswerNames& names, const json::Object& result, json::Array errors) {
  const auto summary = [&](std::string_view key) { return result.contains(key) ? result.at(key) : json::Value(nullptr); };
  const std::string person_summary = std::string(names.person) + "_summary";
  return json::Object{{"data", result.at(names.records)},
                      {"meta", json::Object{{"repositories", result.at("repositories")},
                                            {"total", result.at(names.total)},
                                            {person_summary, summary(person_summary)},
                                            {"assignee_summary", summary("assignee_summary")},
                                            {"errors", std::move(errors)}}}};
}

}  // namespace vesk::github::repository_search
