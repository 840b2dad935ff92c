#pragma once
// The commit search over pull requests: one task per repository finds the
// repository's pull requests through GitHub's issue search, walks each one's
// commits (only one author's when asked), drops commits already seen and
// keeps the list in the cache; the chord body joins the lists, answers and
// posts the answer to the caller's callback URLs.

#include "github/helpers/search_fields.hpp"
#include "github/responses/commit.hpp"
#include "github/helpers/search_fields.hpp"
#include "github/tasks/search_support.hpp"
#include "json/json.hpp"
#include "record/enum_spec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::host::queue {
class TaskHandle;
}

namespace vesk::github {

namespace get_all_pr_commits_task {

// All nine fields: what is kept when no fields are asked for.
extern const std::vector<CommitFields> FIELDS;

inline constexpr std::string_view kTaskName = "github.get_all_pr_commits_task";
inline constexpr std::string_view kBodyTaskName = "github.handle_chord_result";

// "repo:<repository> is:pr[ author:<author>][ created:...]" with the days of
// the bounds ("%Y-%m-%d" of the dates as written).
[[nodiscard]] std::string build_pr_search_query(const std::string& repository, const std::optional<std::string>& author,
                                                const std::optional<DateTime>& since_date,
                                                const std::optional<DateTime>& until_date);
// The requested fields (all of FIELDS without the two pull-request ones when
// none are asked for) that have a value; "url" is the commit's html_url.
[[nodiscard]] json::Object extract_commit_data(const json::Object& commit_raw, const std::string& repository,
                                               const std::optional<std::vector<std::string>>& fields = std::nullopt);
// The linked account's login, or the git author's name, equals `author`.
[[nodiscard]] bool is_author_match(const json::Object& commit_raw, const std::string& author);

// The filters map the tasks receive: "author", "since_date", "until_date"
// (date-time arguments) and "fields".
[[nodiscard]] json::Object filters_to_map(const SearchFilters& filters);
[[nodiscard]] SearchFilters filters_from_map(const json::Object& filters);

// Walks one repository's pull requests and stores its commit list. Throws
// when the collection is incomplete (a pull request or page that could not be
// read): nothing partial is stored as if it were the whole list.
void collect_repository_commits(http::Client& http, host::CacheService& cache, const std::string& token,
                                const std::string& repository, const SearchFilters& filters,
                                const std::string& caller);

struct CommitSearch {
  std::string token;
  std::vector<std::string> repositories;
  SearchFilters filters;
  bool summarize = false;
  std::vector<std::string> callback_urls;
};

// Saves the callback URLs (per caller, for as long as the lists live) and
// starts the chord; the handle's result is [answer, errors].
[[nodiscard]] host::queue::TaskHandle start_commit_search(host::queue::TaskQueue& queue, host::CacheService& cache,
                                                          const CommitSearch& search);
// The same in this process: repositories not cached are collected
// concurrently, then the answer is built and posted. [answer, errors].
[[nodiscard]] json::Array run_commit_search_inline(const GithubTaskDeps& deps, host::CacheService& cache,
                                                   const CommitSearch& search);

void register_tasks(host::queue::TaskRegistry& registry, const GithubTaskDeps& deps);

}  // namespace get_all_pr_commits_task
}  // namespace vesk::github
