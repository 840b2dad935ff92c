#pragma once
// The pull-request search across repositories: one fetch task per repository
// lists its pull requests (newest first) and keeps a minimal record of each in
// the cache; the body filters them by merge and draft state, author, labels
// and dates, extracts the requested fields, keeps repository order,
// summarises by author and assignee and answers {"data", "meta"}.

#include "github/helpers/search_fields.hpp"
#include "github/tasks/search_launch.hpp"
#include "github/utils/date_time.hpp"
#include "json/json.hpp"
#include "record/enum_spec.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::github {

struct GQLProjectDetails;


namespace search_pull_requests_task {

extern const std::vector<PullRequestFields> CORE_FIELDS;

inline constexpr std::string_view kFetchTaskName = "github.fetch_repo_pull_requests_data";
inline constexpr std::string_view kBodyTaskName = "github.process_repo_pull_requests";

using ProjectDetailsMap = std::vector<std::pair<std::string, std::optional<GQLProjectDetails>>>;

[[nodiscard]] json::Object extract_cacheable_pr_fields(const json::Object& raw_pr, const std::string& repository);
// The requested known fields in the requested order; unknown names are left out.
[[nodiscard]] json::Object extract_pr_data(const json::Object& pr, const ProjectDetailsMap& project_details,
                                           const std::vector<std::string>& fields);

// {"state" when set, "sort": "updated" when "merged" is present else
// "created", "direction": "desc"}.
[[nodiscard]] json::Object get_fetch_repo_parameters(const json::Object& parameters);
[[nodiscard]] std::string create_search_pull_request_key(const std::string& encrypted_token,
                                                         const std::string& repository, const json::Object& parameters);
[[nodiscard]] std::string create_search_pull_request_project_details_key(const std::string& encrypted_token,
                                                                         const std::string& repository);

[[nodiscard]] json::Array fetch_repo_pull_requests_data(http::Client& http, host::CacheService& cache,
                                                        const std::string& token, const std::string& encrypted_token,
                                                        const std::string& repository, const json::Object& parameters,
                                                        bool query_project_details);

[[nodiscard]] bool validate_merged_status(const json::Object& raw_data, const json::Object& filters);
[[nodiscard]] bool validate_draft_status(const json::Object& raw_data, const json::Object& filters);
[[nodiscard]] bool validate_author(const json::Object& raw_data, const json::Object& filters);
[[nodiscard]] bool validate_labels(const json::Object& raw_data, const json::Object& filters);
[[nodiscard]] bool validate_date(const json::Object& raw_data, const json::Object& filters);
[[nodiscard]] bool is_pr_valid(const json::Object& pr, const json::Object& filters);
// "since_date": the since day at 00:00:00 UTC; "until_date": the until day
// at 23:59:59 UTC. Throws host::BadRequestException for a text not "%Y-%m-%d".
struct DateFilters {
  std::optional<DateTime> since_date;
  std::optional<DateTime> until_date;
};
[[nodiscard]] DateFilters prepare_date_filters(const json::Object& filters);
// Throws host::BadRequestException "Merged filter requires a 'since' date".
[[nodiscard]] std::vector<json::Object> filter_pull_request(const json::Array& pulls,
                                                            const std::vector<std::string>& fields,
                                                            const ProjectDetailsMap& project_details,
                                                            const json::Object& pr_filters);
[[nodiscard]] json::Object create_search_pull_request_return_result(const json::Array& repositories,
                                                                    const std::vector<json::Object>& all_prs,
                                                                    const std::vector<std::string>& fields,
                                                                    bool summarize);
[[nodiscard]] json::Object process_repo_pull_requests(const json::Array& results, const json::Value& fields,
                                                      const json::Object& parameters, const json::Value& summarize);

[[nodiscard]] SearchKind search_kind();

}  // namespace search_pull_requests_task
}  // namespace vesk::github
