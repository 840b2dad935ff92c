#pragma once
// The commit search's per-repository commit lists in the host cache, shared by
// the server (answering, starting a collection) and the collection tasks.

#include "github/responses/commit.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::host {
class CacheService;
}

namespace vesk::github {

// (is_processing, the repository's commit records or none). An entry holding
// "processing" is a collection under way; JSON null reads as an empty list.
// A read does not extend the entry's life: the list is as old as its last
// collection, whoever reads it.
[[nodiscard]] std::pair<bool, std::optional<json::Array>> get_cached_data(host::CacheService& cache_service,
                                                                          const std::string& repository,
                                                                          const SearchFilters& filters,
                                                                          const std::string& caller);

// (is_processing, every repository's records in repository order, or none):
// none as soon as one repository has no entry, or when some are being
// collected and others are cached; processing only when all are.
[[nodiscard]] std::pair<bool, std::optional<json::Array>> get_all_cached_data(
    host::CacheService& cache_service, const std::vector<std::string>& resolved_repos, const SearchFilters& filters,
    const std::string& caller);

// "search_commit:repo:" + names joined by "_" + ":" + author + "_" + since +
// "_" + until + "_" + fields, dates as "YYYY-MM-DD HH:MM:SS" (fraction and
// offset only when set), fields as ['a', 'b'].
[[nodiscard]] std::string generate_search_commit_key(const std::vector<std::string>& resolved_repos,
                                                     const SearchFilters& filters);

// Where one caller's callback URLs of a search wait: per caller, so one
// caller's hooks never receive another's commits.
[[nodiscard]] std::string commit_search_callback_key(const std::string& caller, const std::string& search_key);

// ({"repositories", "total_commits", "commits" (5 with summarize),
// "author_commit_counts" when a record has "author_name"}, errors).
[[nodiscard]] std::pair<json::Object, json::Array> get_wrapped_result(const std::vector<std::string>& resolved_repos,
                                                                      const json::Array& commits_data,
                                                                      json::Array errors, bool summarize);

}  // namespace vesk::github
