#include "github/services/graphql/fragments/pull_request.hpp"

namespace vesk::github {

const std::string_view PULL_REQUEST_FRAGMENT = R"(
    fragment PullRequestFragment on PullRequest {
        assignees(first: 10) {
            nodes {
                login
            }
        }
        author {
            login
        }
        body
        bodyHTML
        bodyText
        closed
        isDraft
        closedAt
        createdAt
        updatedAt
        mergedAt
        number
        title
        url
        state
        labels(first: 10) {
            nodes {
                ...LabelFragment
            }
        }
        closingIssuesReferences(first: 10) {
            nodes {
                ...IssueSimpleFragment
            }
        }
        projectItems(first: 10) {
            nodes {
                ...ProjectItemFragment
            }
        }
        projectsV2(first: 10) {
            nodes {
                ...ProjectFragment
            }
        }
        repository {
            ...RepositoryFragment
        }
        comments {
            totalCount
        }
    }
)";

const record::RecordType& GQLPullRequest::record_type() {
  using T = GQLPullRequest;
  static const auto type =
      record::Record<T>("GQLPullRequest")
          .description("Pull request complete model.")
          .base<GQLPullRequestSimple>()
          .field(&T::closing_issues_references, "closing_issues_references",
                 {.default_value = json::Array{}, .description = "The issues that are closed by the pull request"})
          .field(&T::repository, "repository",
                 {.default_value = nullptr, .description = "The repository of the pull request"})
          .field(&T::comments, "comments", {.description = "The number of comments on the pull request"})
          .build();
  return *type;
}

json::Object GQLPullRequest::mapping(const json::Value& data) {
  json::Object out = GQLPullRequestSimple::mapping(data);
  const json::Value closing = member_or(data, "closingIssuesReferences", json::Object{});
  if (const json::Value* nodes = member(&closing, "nodes"); is_set(nodes) && nodes->is_array()) {
    json::Array issues;
    for (const auto& entry : nodes->get_array()) {
      if (auto issue = GQLIssueSimple::from_dict(entry)) issues.push_back(record::to_json(*issue));
    }
    out["closing_issues_references"] = std::move(issues);
  }
  if (auto repository = GQLRepository::from_dict(member_or(data, "repository"))) {
    out["repository"] = record::to_json(*repository);
  }
  out["comments"] = member_or(member_or(data, "comments", json::Object{}), "totalCount");
  return out;
}

}  // namespace vesk::github
