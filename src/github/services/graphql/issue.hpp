#pragma once
// The issue reads of GitHub's GraphQL API: one issue by number, one cursor
// page of a repository's issues with filters and an order, and the Projects V2
// details of every issue of a repository.

#include "github/services/graphql/common.hpp"
#include "github/services/graphql/fragments/issue.hpp"
#include "github/services/graphql/fragments/issue_project_details.hpp"
#include "github/responses/cursor_meta.hpp"
#include "json/json.hpp"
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
namespace vesk::record {
class RecordType;
}

namespace vesk::github {

// One order of the issue list, dumped as {"field", "direction"}.
struct GQLIssueOrder {
  GQLIssueOrderBy field = GQLIssueOrderBy::UPDATED_AT;
  std::string direction;
  static const record::RecordType& record_type();
};

extern const std::string GQL_GET_ISSUE_QUERY;
extern const std::string GQL_GET_LIST_ISSUE_QUERY;
extern const std::string GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY;

// The issue, or none when GitHub answers a null issue.
[[nodiscard]] std::optional<GQLIssue> gql_get_issue(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                                                    const std::string& owner, const std::string& repo,
                                                    std::int64_t issue_id);

struct ListIssuesOptions {
  // "CREATED_AT", "UPDATED_AT" or "COMMENTS"; absent or empty: UPDATED_AT.
  // Any other text is refused (422) before a request is sent.
  std::optional<std::string> order_by;
  // Sent as given; absent or empty: "DESC".
  std::optional<std::string> direction;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> cursor;
  bool from_last = false;
  // Absent: "filterBy" is null; given: its to_dict, {} included.
  std::optional<GQLIssueFilter> filter_by;
};

[[nodiscard]] std::pair<std::vector<GQLIssue>, GithubApiCursorMeta> gql_list_issues(
    http::Client& http, const credentials::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo, const ListIssuesOptions& options = {});

// Every issue's project details, 100 issues per request, until GitHub reports
// no next page. A failed page fails the whole sweep.
[[nodiscard]] std::vector<GQLIssueProjectDetails> gql_get_all_issues_project_details(
    http::Client& http, const credentials::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo);

// Pages of per_page covering totalCount (a negative count as none); shared by
// the cursor-paged lists.
[[nodiscard]] GithubApiCursorMeta cursor_meta_of(const json::Object& connection, std::int64_t per_page);

// `text` with its one "{page_query}" replaced by `page_query`.
[[nodiscard]] std::string with_page_query(const std::string& text, const std::string& page_query);

}  // namespace vesk::github
