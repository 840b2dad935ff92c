#pragma once
// The issue search across repositories, launched from the caller's request:
// the request's values become the search's parameter map, repository list and
// field list, and the search runs on the road launch_search picks.

#include "github/helpers/search_fields.hpp"
#include "github/helpers/search_launcher.hpp"
#include "github/requests/issue.hpp"
#include "json/json.hpp"

#include <optional>
#include <vector>

namespace vesk::github {

// Absent or empty: every field (project details included); otherwise the
// list as given with URL appended when missing.
[[nodiscard]] std::vector<IssueFields> resolve_search_issues_fields(const std::optional<std::vector<IssueFields>>& fields);

// "since", "until" (date-times), "state", "creator", "sort" (default
// "updated"), "direction" (default "desc"), "labels", "assignee",
// "milestone", in this order; absent values left out. Throws
// host::BadRequestException for a date that is no ISO 8601 date.
[[nodiscard]] json::Object search_issues_parameters(const requests::SearchIssuesRequest& request);

// {"data", "meta"}, or none while the workers search without a waiting caller
// (the route answers {"is_processing": true}).
[[nodiscard]] std::optional<json::Object> search_issues(const SearchServices& services,
                                                        const credentials::AuthenticationScheme& credential,
                                                        const requests::SearchIssuesRequest& request);

}  // namespace vesk::github
