#pragma once
// The commit search over the pull requests of many repositories, launched from
// the caller's request: answered from the per-repository commit lists in the
// cache when all are there, collected in this process when no worker runs, or
// collected by a chord on the workers, waited for only when the caller asks.

#include "github/helpers/search_launcher.hpp"
#include "github/requests/commits.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::github {

struct CommitSearchArgs {
  std::optional<std::vector<std::string>> repositories;
  std::optional<std::string> since;  // ISO 8601, a bound on the pull requests' creation
  std::optional<std::string> until;
  std::optional<std::string> author;
  std::optional<std::vector<std::string>> fields;  // all when absent or empty
  bool summarize = false;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<bool> waiting;
};

// The body's values; its `response_fields` stand in for an empty `fields`.
[[nodiscard]] CommitSearchArgs commit_search_args(const requests::SearchCommitsRequest& request);

// {"repositories", "total_commits", "commits", "is_processing": true}: the
// answer while the commits are still being collected.
[[nodiscard]] json::Object commit_search_processing_answer(const std::vector<std::string>& repositories);

// (answer, errors). The answer is the processing answer or the final one
// ({"repositories", "total_commits", "commits", "author_commit_counts" when a
// commit names its author}); a repository that failed in this process costs
// only its own commits and is named in the errors. Final answers are posted to
// the callback URLs stored for the caller's search. Throws
// host::BadRequestException when no repository resolves or a date is no ISO
// 8601 date.
[[nodiscard]] std::pair<json::Object, json::Array> search_repository_commits(
    const SearchServices& services, const credentials::AuthenticationScheme& credential, const CommitSearchArgs& args);

}  // namespace vesk::github
