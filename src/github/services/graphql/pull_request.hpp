#pragma once
// The pull-request reads of GitHub's GraphQL API: one pull request by number,
// one cursor page of a repository's pull requests with state, label and branch
// filters, and the Projects V2 details of every pull request of a repository.

#include "github/services/graphql/common.hpp"
#include "github/services/graphql/fragments/pull_request.hpp"
#include "github/services/graphql/fragments/pull_request_project_details.hpp"
#include "github/responses/cursor_meta.hpp"
#include "github/services/graphql/issue_filter.hpp"
#include "record/enum_spec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}

namespace vesk::github {


extern const std::string GQL_GET_PULL_REQUEST_QUERY;
extern const std::string GQL_LIST_PULL_REQUESTS_QUERY;
extern const std::string GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY;

[[nodiscard]] std::optional<GQLPullRequest> gql_get_pull_request(http::Client& http,
                                                                 const credentials::AuthenticationScheme& auth_scheme,
                                                                 const std::string& owner, const std::string& repo,
                                                                 std::int64_t pull_request_id);

struct ListPullRequestsOptions {
  // Absent sends null (every state); an empty list is sent as one.
  std::optional<std::vector<GQLPullRequestState>> states;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> head;
  std::optional<std::string> base;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> cursor;
  bool from_last = false;
  // Sent as given; absent or empty: "UPDATED_AT" and "DESC".
  std::optional<std::string> order_by;
  std::optional<std::string> direction;
};

[[nodiscard]] std::pair<std::vector<GQLPullRequest>, GithubApiCursorMeta> gql_list_pull_requests(
    http::Client& http, const credentials::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo, const ListPullRequestsOptions& options = {});

// Every pull request's project details, 100 per request, until GitHub reports
// no next page. A failed page fails the whole sweep.
[[nodiscard]] std::vector<GQLPullRequestProjectDetails> gql_get_all_pull_request_project_details(
    http::Client& http, const credentials::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo);

}  // namespace vesk::github
