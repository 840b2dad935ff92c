#pragma once
// The issue search across repositories: one fetch task per repository lists
// its issues (oldest first) and keeps a minimal record of each in the cache;
// the body filters them by creation date, sorts across repositories, cuts
// them to the requested fields, summarises by creator and assignee and
// answers {"data", "meta"}.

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


namespace search_issues_task {

// Every field, ASSIGNEES before ASSIGNEE: the default field list and its order.
extern const std::vector<IssueFields> CORE_FIELDS;

inline constexpr std::string_view kFetchTaskName = "github.fetch_repo_issues_data";
inline constexpr std::string_view kBodyTaskName = "github.process_repo_issues";

using ProjectDetailsMap = std::vector<std::pair<std::string, std::optional<GQLProjectDetails>>>;

// The 14 values of a REST issue the search keeps. Throws for a raw value of
// another shape than GitHub's ("labels" not a list, "user" not an object...).
[[nodiscard]] json::Object extract_cacheable_issue_fields(const json::Object& raw_issue, const std::string& repository);
// The requested fields in the requested order; an unknown name maps to null.
[[nodiscard]] json::Object extract_issue_data(const json::Object& issue, const ProjectDetailsMap& project_details,
                                              const std::vector<std::string>& fields);

// The parameters with sort "created", direction "asc" and no "until".
[[nodiscard]] json::Object get_fetch_repo_parameters(const json::Object& parameters);
[[nodiscard]] std::string create_search_issue_key(const std::string& encrypted_token, const std::string& repository,
                                                  const json::Object& parameters);
[[nodiscard]] std::string create_search_issue_project_details_key(const std::string& encrypted_token,
                                                                  const std::string& repository);

// [repository, minimal records, project details, error or null]. A failed
// listing is an error in the result and is not cached.
[[nodiscard]] json::Array fetch_repo_issues_data(http::Client& http, host::CacheService& cache,
                                                 const std::string& token, const std::string& encrypted_token,
                                                 const std::string& repository, const json::Object& parameters,
                                                 bool query_project_details);

// since: UTC attached when it has no offset; until: 23:59:59 of its day, UTC
// attached when it has no offset.
[[nodiscard]] std::pair<std::optional<DateTime>, std::optional<DateTime>> prepare_date_filters(
    std::optional<DateTime> since, std::optional<DateTime> until);
[[nodiscard]] bool should_break_early(const json::Object& issue, bool check_until, const std::optional<DateTime>& until);
[[nodiscard]] bool passes_date_filters(const json::Object& issue, const std::optional<DateTime>& since,
                                       const std::optional<DateTime>& until);
// The records created within the bounds, as output records; the scan stops at
// the first record created after `until` (the list is oldest first).
[[nodiscard]] std::vector<json::Object> filter_issue(const json::Array& issues, const std::string& repository,
                                                     const std::vector<std::string>& fields,
                                                     const ProjectDetailsMap& project_details,
                                                     const std::optional<DateTime>& since,
                                                     const std::optional<DateTime>& until);
// The record field a sort orders by: "updated_at" for "updated", else "created_at".
[[nodiscard]] std::string sort_time_field(const json::Value& sort);
// Stable sort by sort_time_field(sort), descending only for "desc".
void sort_search_issues(std::vector<json::Object>& all_issues, const json::Value& sort, const json::Value& direction);
[[nodiscard]] json::Object create_search_issue_return_result(const json::Array& repositories,
                                                             const std::vector<json::Object>& all_issues,
                                                             const std::vector<std::string>& fields,
                                                             bool summarize);
// The answer {"data", "meta"} of the per-repository results.
[[nodiscard]] json::Object process_repo_issues(const json::Array& results, const json::Value& fields,
                                               const json::Object& parameters, const json::Value& summarize);

[[nodiscard]] SearchKind search_kind();

}  // namespace search_issues_task
}  // namespace vesk::github
