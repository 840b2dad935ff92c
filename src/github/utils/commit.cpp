#include "github/utils/commit.hpp"

#include "github/constants.hpp"
#include "github/helpers/common.hpp"
#include "host/cache/cache_service.hpp"

#include <algorithm>

namespace vesk::github {
namespace {

constexpr std::size_t kSummaryLength = 5;

std::string date_text(const DateTime& value) {
  std::string iso = to_iso(value);  // "YYYY-MM-DDTHH:MM:SS[.ffffff][+HH:MM]"
  iso[10] = ' ';
  return iso;
}

}  // namespace

std::pair<bool, std::optional<json::Array>> get_cached_data(host::CacheService& cache_service,
                                                            const std::string& repository, const SearchFilters& filters,
                                                            const std::string& caller) {
  CommitSearchContext context{.repository = repository, .filters = filters, .caller = caller};
  const auto value = cache_service.get(context.cache_key());
  if (!value || value->empty()) return {false, std::nullopt};
  if (*value == GITHUB_PR_COMMITS_PROCESSING_VALUE) return {true, std::nullopt};
  const json::Value data = json::parse(*value);
  if (data.is_null()) return {false, json::Array{}};
  if (!data.is_array()) return {false, std::nullopt};
  return {false, data.get_array()};
}

std::pair<bool, std::optional<json::Array>> get_all_cached_data(host::CacheService& cache_service,
                                                                const std::vector<std::string>& resolved_repos,
                                                                const SearchFilters& filters,
                                                                const std::string& caller) {
  if (resolved_repos.empty()) return {false, json::Array{}};
  bool has_processing = false;
  bool has_cached = false;
  json::Array all;
  for (const auto& repository : resolved_repos) {
    auto [processing, data] = get_cached_data(cache_service, repository, filters, caller);
    if (processing) {
      has_processing = true;
      continue;
    }
    if (!data) return {false, std::nullopt};
    has_cached = true;
    for (auto& commit : *data) all.push_back(std::move(commit));
  }
  if (has_processing && has_cached) return {false, std::nullopt};
  if (has_processing) return {true, std::nullopt};
  return {false, std::move(all)};
}

std::string generate_search_commit_key(const std::vector<std::string>& resolved_repos, const SearchFilters& filters) {
  std::string repos;
  for (std::size_t i = 0; i < resolved_repos.size(); ++i) {
    if (i > 0) repos += "_";
    repos += resolved_repos[i];
  }
  const std::string author = filters.author.value_or("");
  const std::string since = filters.since_date ? date_text(*filters.since_date) : "";
  const std::string until = filters.until_date ? date_text(*filters.until_date) : "";
  std::string fields;
  if (filters.fields && !filters.fields->empty()) {
    fields = "[";
    for (std::size_t i = 0; i < filters.fields->size(); ++i) {
      if (i > 0) fields += ", ";
      fields += "'" + (*filters.fields)[i] + "'";
    }
    fields += "]";
  }
  return "search_commit:repo:" + repos + ":" + author + "_" + since + "_" + until + "_" + fields;
}

std::string commit_search_callback_key(const std::string& caller, const std::string& search_key) {
  return host::CacheService::build_key({GITHUB_PR_COMMITS_CACHE_KEY, "callbacks", caller, search_key});
}

std::pair<json::Object, json::Array> get_wrapped_result(const std::vector<std::string>& resolved_repos,
                                                        const json::Array& commits_data, json::Array errors,
                                                        bool summarize) {
  json::Array repositories;
  for (const auto& name : resolved_repos) repositories.emplace_back(name);
  // A summary shows only the first few commits: copy just those.
  const std::size_t shown = summarize ? std::min(kSummaryLength, commits_data.size()) : commits_data.size();
  json::Array commits(commits_data.begin(), commits_data.begin() + static_cast<std::ptrdiff_t>(shown));
  json::Object result{{"repositories", std::move(repositories)},
                      {"total_commits", static_cast<std::int64_t>(commits_data.size())},
                      {"commits", std::move(commits)}};
  std::vector<json::Object> records;
  bool has_author = false;
  for (const auto& commit : commits_data) {
    if (!commit.is_object()) continue;
    has_author = has_author || commit.get_object().contains("author_name");
    records.push_back(commit.get_object());
  }
  if (has_author) result["author_commit_counts"] = count_items(records, "author_name");
  return {std::move(result), std::move(errors)};
}

}  // namespace vesk::github
