#include "github/services/graphql/pull_request.hpp"

#include "github/services/graphql/answer_path.hpp"
#include "github/services/graphql/fragments/issue_simple.hpp"
#include "github/services/graphql/fragments/label.hpp"
#include "github/services/graphql/fragments/repository.hpp"
#include "github/services/graphql/issue.hpp"
#include "github/services/graphql/project.hpp"
#include "github/services/graphql/repository_connection.hpp"
#include "github/helpers/common.hpp"
#include "github/services/errors.hpp"
#include "github/services/graphql/client.hpp"


namespace vesk::github {
namespace {

constexpr std::string_view kGetPullRequestOperation = R"(
query PullRequest($owner: String!, $repo: String!, $pullRequestId: Int!) {
    repository(owner: $owner, name: $repo) {
        pullRequest(number: $pullRequestId) {
            ...PullRequestFragment
        }
    }
}
)";

constexpr std::string_view kListPullRequestsOperation = R"(
query PullRequests(
    $owner: String!,
    $repo: String!,
    $orderBy: IssueOrder!,
    $states: [PullRequestState!],
    $headRefName: String,
    $baseRefName: String,
    $labels: [String!],
) {
    repository(owner: $owner, name: $repo) {
        pullRequests(
            {page_query},
            orderBy: $orderBy,
            states: $states,
            headRefName: $headRefName,
            baseRefName: $baseRefName,
            labels: $labels,
        ) {
            totalCount
            nodes {
                ...PullRequestFragment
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

std::string pull_request_document(std::string_view operation) {
  return join_fragments({LABEL_FRAGMENT, CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, REPOSITORY_FRAGMENT,
                         ISSUE_SIMPLE_FRAGMENT, PULL_REQUEST_FRAGMENT},
                        operation);
}

constexpr std::int64_t kProjectDetailsPageSize = 100;

// "first: N[, after: "c"]" / "last: N[, before: "c"]": the document itself
// writes the comma after it. The cursor is a quoted, escaped literal.
std::string page_text(bool from_last, std::int64_t per_page, const std::optional<std::string>& cursor) {
  std::string out = (from_last ? "last: " : "first: ") + std::to_string(per_page);
  if (cursor && !cursor->empty()) out += (from_last ? ", before: " : ", after: ") + graphql_string(*cursor);
  return out;
}

}  // namespace

const std::string GQL_GET_PULL_REQUEST_QUERY = pull_request_document(kGetPullRequestOperation);
const std::string GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY = join_fragments(
    {CONTENTLESS_PROJECT_ITEM_FRAGMENT, PROJECT_FRAGMENT, PULL_REQUEST_PROJECT_DETAILS_FRAGMENT},
    project_details_operation("PullRequestProjectDetails", "pullRequests", "PullRequestProjectDetails"));
const std::string GQL_LIST_PULL_REQUESTS_QUERY = pull_request_document(kListPullRequestsOperation);

std::optional<GQLPullRequest> gql_get_pull_request(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                                                   const std::string& owner, const std::string& repo,
                                                   std::int64_t pull_request_id) {
  const json::Object variables{{"owner", owner}, {"repo", repo}, {"pullRequestId", pull_request_id}};
  const auto data = query_github_gql(http, auth_scheme, GQL_GET_PULL_REQUEST_QUERY, variables);
  const auto& repository = answer_object(data, {"repository"});
  const auto* node = repository.if_contains("pullRequest");
  return node == nullptr ? std::nullopt : GQLPullRequest::from_dict(*node);
}

std::pair<std::vector<GQLPullRequest>, GithubApiCursorMeta> gql_list_pull_requests(
    http::Client& http, const credentials::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo, const ListPullRequestsOptions& options) {
  const std::int64_t per_page = get_sanitized_per_page(options.per_page);
  const auto or_default = [](const std::optional<std::string>& v, const char* fallback) {
    return v && !v->empty() ? *v : std::string(fallback);
  };
  json::Object variables{{"owner", owner}, {"repo", repo}};
  variables["orderBy"] =
      json::Object{{"field", or_default(options.order_by, "UPDATED_AT")}, {"direction", or_default(options.direction, "DESC")}};
  if (options.states) {
    json::Array states;
    for (const auto state : *options.states) states.emplace_back(describe_enum(state).text(state));
    variables["states"] = std::move(states);
  } else {
    variables["states"] = nullptr;
  }
  if (options.labels) {
    json::Array labels;
    for (const auto& label : *options.labels) labels.emplace_back(label);
    variables["labels"] = std::move(labels);
  } else {
    variables["labels"] = nullptr;
  }
  variables["headRefName"] = options.head ? json::Value(*options.head) : json::Value(nullptr);
  variables["baseRefName"] = options.base ? json::Value(*options.base) : json::Value(nullptr);
  const auto document =
      with_page_query(GQL_LIST_PULL_REQUESTS_QUERY, page_text(options.from_last, per_page, options.cursor));
  const auto data = query_github_gql(http, auth_scheme, document, variables);
  const auto& connection = answer_object(data, {"repository", "pullRequests"});
  auto meta = cursor_meta_of(connection, per_page);
  std::vector<GQLPullRequest> out;
  for (const auto& node : connection_nodes(connection)) {
    if (auto pull = GQLPullRequest::from_dict(node)) out.push_back(std::move(*pull));
  }
  return {std::move(out), std::move(meta)};
}

std::vector<GQLPullRequestProjectDetails> gql_get_all_pull_request_project_details(
    http::Client& http, const credentials::AuthenticationScheme& auth_scheme, const std::string& owner,
    const std::string& repo) {
  std::vector<GQLPullRequestProjectDetails> out;
  for_each_repository_node(http, auth_scheme, GQL_GET_REPOSITORY_PULL_REQUEST_PROJECT_DETAILS_QUERY, json::Object{{"owner", owner}, {"repo", repo}}, "pullRequests",
                           kProjectDetailsPageSize, [&](const json::Value& node) {
                             if (auto details = GQLPullRequestProjectDetails::from_dict(node)) out.push_back(std::move(*details));
                           });
  return out;
}

}  // namespace vesk::github
