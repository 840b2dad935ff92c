#include "github/services/graphql/issue.hpp"

#include "github/services/graphql/answer_path.hpp"
#include "github/services/graphql/fragments/label.hpp"
#include "github/services/graphql/fragments/milestone.hpp"
#include "github/services/graphql/fragments/pull_request_simple.hpp"
#include "github/services/graphql/fragments/repository.hpp"
#include "github/services/graphql/project.hpp"
#include "github/services/graphql/repository_connection.hpp"
#include "github/helpers/common.hpp"
#include "github/services/errors.hpp"
#include "github/services/graphql/client.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <algorithm>
#include <cctype>

namespace vesk::github {
namespace {

constexpr std::string_view kGetIssueOperation = R"(
query Issue($owner: String!, $repo: String!, $issueId: Int!) {
    repository(owner: $owner, name: $repo) {
        issue(number: $issueId) {
            ...Issue
        }
    }
}
)";

constexpr std::string_view kListIssuesOperation = R"(
query Issues($owner: String!, $repo: String!, $orderBy: IssueOrder!, $filterBy: IssueFilters) {
    repository(owner: $owner, name: $repo) {
        issues({page_query}, orderBy: $orderBy, filterBy: $filterBy) {
            totalCount
            nodes {
                ...Issue
            }
            pageInfo {
                hasNextPage
                hasPreviousPage
                startCursor
                endCursor
            }
        }
    }
}
)";

std::string issue_document(std::string_view operation) {
  return join_fragments({LABEL_FRAGMENT, MILESTONE_FRAGMENT, CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT,
                         REPOSITORY_FRAGMENT, PULL_REQUEST_SIMPLE_FRAGMENT, ISSUE_FRAGMENT},
                        operation);
}

constexpr std::int64_t kProjectDetailsPageSize = 100;

}  // namespace

const std::string GQL_GET_ISSUE_QUERY = issue_document(kGetIssueOperation);
const std::string GQL_GET_LIST_ISSUE_QUERY = issue_document(kListIssuesOperation);
const std::string GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY = join_fragments(
    {CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, ISSUE_PROJECT_DETAILS_FRAGMENT},
    project_details_operation("IssueProjectDetails", "issues", "IssueProjectDetails"));

const record::RecordType& GQLIssueOrder::record_type() {
  using T = GQLIssueOrder;
  static const auto type = record::Record<T>("GQLIssueOrder")
                               .description("Issue order model.")
                               .field(&T::field, "field", {.description = "Field to order by"})
                               .field(&T::direction, "direction", {.description = "Direction to order by"})
                               .build();
  return *type;
}

std::string with_page_query(const std::string& text, const std::string& page_query) {
  static constexpr std::string_view kMarker = "{page_query}";
  std::string out = text;
  const auto at = out.find(kMarker);
  if (at != std::string::npos) out.replace(at, kMarker.size(), page_query);
  return out;
}

GithubApiCursorMeta cursor_meta_of(const json::Object& connection, std::int64_t per_page) {
  GithubApiCursorMeta meta;
  const auto* total = connection.if_contains("totalCount");
  // Any count may arrive: a negative one counts nothing, and the pages are
  // rounded up without adding to a total that may be the largest there is.
  meta.total = total != nullptr && total->is_int64() ? std::max<std::int64_t>(total->get_int64(), 0) : 0;
  meta.total_page = meta.total / per_page + (meta.total % per_page != 0 ? 1 : 0);
  const auto& info = answer_object(connection, {"pageInfo"});
  const auto flag = [&](std::string_view key) {
    const auto* v = info.if_contains(key);
    return v != nullptr && v->is_bool() && v->get_bool();
  };
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = info.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  meta.has_next = flag("hasNextPage");
  meta.has_prev = flag("hasPreviousPage");
  meta.backwards_cursor = text("startCursor");
  meta.forwards_cursor = text("endCursor");
  return meta;
}

std::optional<GQLIssue> gql_get_issue(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                                      const std::string& owner, const std::string& repo, std::int64_t issue_id) {
  const json::Object variables{{"owner", owner}, {"repo", repo}, {"issueId", issue_id}};
  const auto data = query_github_gql(http, auth_scheme, GQL_GET_ISSUE_QUERY, variables);
  const auto& repository = answer_object(data, {"repository"});
  const auto* issue = repository.if_contains("issue");
  return issue == nullptr ? std::nullopt : GQLIssue::from_dict(*issue);
}

std::pair<std::vector<GQLIssue>, GithubApiCursorMeta> gql_list_issues(http::Client& http,
                                                                      const credentials::AuthenticationScheme& auth_scheme,
                                                                      const std::string& owner, const std::string& repo,
                                                                      const ListIssuesOptions& options) {
  const std::int64_t per_page = get_sanitized_per_page(options.per_page);
  GQLIssueOrder order;
  if (options.order_by && !options.order_by->empty()) {
    try {
      order.field = describe_enum(GQLIssueOrderBy{}).value(*options.order_by);
    } catch (const std::invalid_argument&) {
      throw record::ValidationError(
          "GQLIssueOrder", {record::ErrorDetail{{"field"}, "Input should be 'CREATED_AT', 'UPDATED_AT' or 'COMMENTS'", "enum"}});
    }
  }
  order.direction = options.direction && !options.direction->empty() ? *options.direction : "DESC";
  json::Object variables{{"owner", owner}, {"repo", repo}, {"orderBy", record::to_json(order)}};
  variables["filterBy"] = options.filter_by ? json::Value(options.filter_by->to_dict()) : json::Value(nullptr);
  const auto document =
      with_page_query(GQL_GET_LIST_ISSUE_QUERY, construct_page_query(options.from_last, per_page, options.cursor));
  const auto data = query_github_gql(http, auth_scheme, document, variables);
  const auto& connection = answer_object(data, {"repository", "issues"});
  auto meta = cursor_meta_of(connection, per_page);
  std::vector<GQLIssue> issues;
  for (const auto& node : connection_nodes(connection)) {
    if (auto issue = GQLIssue::from_dict(node)) issues.push_back(std::move(*issue));
  }
  return {std::move(issues), std::move(meta)};
}

std::vector<GQLIssueProjectDetails> gql_get_all_issues_project_details(http::Client& http,
                                                                       const credentials::AuthenticationScheme& auth_scheme,
                                                                       const std::string& owner,
                                                                       const std::string& repo) {
  std::vector<GQLIssueProjectDetails> out;
  for_each_repository_node(http, auth_scheme, GQL_GET_REPOSITORY_ISSUE_PROJECT_DETAILS_QUERY, json::Object{{"owner", owner}, {"repo", repo}}, "issues",
                           kProjectDetailsPageSize, [&](const json::Value& node) {
                             if (auto details = GQLIssueProjectDetails::from_dict(node)) out.push_back(std::move(*details));
                           });
  return out;
}

}  // namespace vesk::github
