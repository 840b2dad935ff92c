#pragma once
// The pull-request search across repositories, launched from the caller's
// request: the request's values become the search's parameter map, repository
// list and field list, and the search runs on the road launch_search picks.

#include "github/helpers/search_fields.hpp"
#include "github/helpers/search_launcher.hpp"
#include "github/requests/pull_requests.hpp"
#include "json/json.hpp"

#include <optional>
#include <vector>

namespace vesk::github {

// Absent or empty: number, title and url; otherwise the list as given with
// url appended when missing.
[[nodiscard]] std::vector<PullRequestFields> resolve_search_pull_request_fields(
    const std::optional<std::vector<PullRequestFields>>& fields);

// "merged", "draft", "author", "labels", "since", "until" (the caller's day
// texts), "state", "sort" ("updated" whenever merged is true), "direction"
// (default "desc"), in this order; absent values left out.
[[nodiscard]] json::Object search_pull_requests_parameters(const requests::SearchPullRequestsRequest& request);

// {"data", "meta"}, or none while the workers search without a waiting caller
// (the route answers {"is_processing": true}).
[[nodiscard]] std::optional<json::Object> search_pull_requests(const SearchServices& services,
                                                               const credentials::AuthenticationScheme& credential,
                                                               const requests::SearchPullRequestsRequest& request);

}  // namespace vesk::github
