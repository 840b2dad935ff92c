#pragma once
// What the issue search and the pull-request search do alike: fetching one
// repository's records and project details through the cache, gathering the
// per-repository results and shaping the answer. Only the listing itself, the
// filters and the names in the answer tell the two searches apart.

#include "json/json.hpp"
#include "record/typed_record.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class CacheService;
}

namespace vesk::github {

struct GQLProjectDetails;

namespace repository_search {

using ProjectDetailsMap = std::vector<std::pair<std::string, std::optional<GQLProjectDetails>>>;

// Every few records the filters log how far they are.
inline constexpr std::size_t kProgressEvery = 50;
// A summarised answer keeps this many records.
inline constexpr std::size_t kSummaryLength = 5;

// The value under `key`, null when missing.
[[nodiscard]] json::Value entry(const json::Object& record, std::string_view key);

// How one search lists a repository and keys what it keeps.
struct RepositoryFetch {
  std::string_view records_name;  // "issues" / "pull requests", for the log
  std::int64_t ttl = 3600;
  std::function<std::string(const std::string& digest, const std::string& repository, const json::Object& parameters)>
      list_key;
  std::function<std::string(const std::string& digest, const std::string& repository)> details_key;
  // The cacheable records of the repository "owner/name".
  std::function<json::Array(http::Client&, const credentials::AuthenticationScheme&, const std::string& owner,
                            const std::string& name, const std::string& repository, const json::Object& parameters)>
      list;
  // Number text to the JSON form of the project details or null.
  std::function<json::Object(http::Client&, const credentials::AuthenticationScheme&, const std::string& owner,
                             const std::string& name)>
      details;
};

// [repository, records, project details, error or null]. A failed listing or
// details read is an error in the result and is not cached; the listing's
// error wins over the details' one.
[[nodiscard]] json::Array fetch_repository(const RepositoryFetch& fetch, http::Client& http, host::CacheService& cache,
                                           const std::string& token, const std::string& digest,
                                           const std::string& repository, const json::Object& parameters,
                                           bool query_project_details);

// Number text to the JSON form of each record's project details (null when
// it has none).
template <typename Records>
[[nodiscard]] json::Object project_details_by_number(const Records& records) {
  json::Object details;
  for (const auto& record : records) {
    details[std::to_string(record.number)] =
        record.project_details ? record::to_json(*record.project_details) : json::Value(nullptr);
  }
  return details;
}

// The records, repositories and errors of the per-repository results, each
// repository's records filtered by `filter`. Throws std::invalid_argument for
// a result that is not four values.
struct GatheredResults {
  std::vector<json::Object> records;
  json::Array repositories;
  json::Array errors;
};
using RepositoryFilter = std::function<std::vector<json::Object>(
    const json::Array& records, const std::string& repository, const ProjectDetailsMap& project_details)>;
[[nodiscard]] GatheredResults gather_results(const json::Array& results, const RepositoryFilter& filter);

// The names one search answers with.
struct AnswerNames {
  std::string_view records;  // "issues" / "prs"
  std::string_view total;    // "total_issues" / "total_prs"
  std::string_view person;   // "creator" / "author": a summary when requested
};

// {"repositories", total, records (the first few only when summarising),
// person and assignee summaries when those fields are requested}.
[[nodiscard]] json::Object summarised_result(const AnswerNames& names, const json::Array& repositories,
                                             const std::vector<json::Object>& records,
                                             const std::vector<std::string>& fields, bool summarize);

// {"data", "meta"} of a summarised result and the repositories' errors.
[[nodiscard]] json::Object answer(const AnswerNames& names, const json::Object& result, json::Array errors);

}  // namespace repository_search
}  // namespace vesk::github
