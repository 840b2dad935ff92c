#include "github/services/graphql/fragments/issue.hpp"

#include "github/services/graphql/fragments/issue_simple.hpp"

namespace vesk::github {

const std::string_view ISSUE_FRAGMENT = R"(
    fragment Issue on Issue {
        id
        number
        url
        assignees(first: 10) {
            nodes {
                login
            }
        }
        body
        state
        closedAt
        parent {
            number
            url
        }
        author {
            login
        }
        createdAt
        updatedAt
        title
        comments {
            totalCount
        }
        labels(first: 10) {
            nodes {
                ...LabelFragment
            }
        }
        closedByPullRequestsReferences(first: 10) {
            nodes {
                ...PullRequestSimpleFragment
            }
        }
        milestone {
            ...MilestoneFragment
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
    }
)";

const record::RecordType& GQLIssue::record_type() {
  using T = GQLIssue;
  static const auto type =
      record::Record<T>("GQLIssue")
          .description("Issue model.")
          .field(&T::id, "id", {.description = "The ID of the issue"})
          .field(&T::assignees, "assignees", {.default_value = nullptr, .description = "The assignees of the issue"})
          .field(&T::number, "number", {.description = "The number of the issue"})
          .field(&T::body, "body", {.description = "The body of the issue"})
          .field(&T::state, "state", {.description = "The state of the issue"})
          .field(&T::closed_at, "closed_at",
                 timestamp_field({.default_value = nullptr, .description = "The date and time the issue was closed"}))
          .field(&T::closed_by, "closed_by",
                 {.default_value = nullptr, .description = "The pull requests that closed the issue"})
          .field(&T::labels, "labels", {.default_value = nullptr, .description = "The labels of the issue"})
          .field(&T::milestone, "milestone", {.default_value = nullptr, .description = "The milestone of the issue"})
          .field(&T::project_details, "project_details",
                 {.default_value = nullptr, .description = "The project details of the issue"})
          .field(&T::author, "author", {.default_value = nullptr, .description = "The author of the issue"})
          .field(&T::created_at, "created_at",
                 timestamp_field({.description = "The date and time the issue was created"}))
          .field(&T::updated_at, "updated_at",
                 timestamp_field({.description = "The date and time the issue was updated"}))
          .field(&T::title, "title", {.description = "The title of the issue"})
          .field(&T::url, "url", {.description = "The URL of the issue"})
          .field(&T::parent_number, "parent_number",
                 {.default_value = nullptr, .description = "The number of the parent issue if it exists"})
          .field(&T::parent_url, "parent_url",
                 {.default_value = nullptr, .description = "The URL of the parent issue if it exists"})
          .field(&T::repository, "repository", {.default_value = nullptr, .description = "The repository of the issue"})
          .field(&T::comments, "comments", {.description = "The number of comments on the issue"})
          .build();
  return *type;
}

json::Object GQLIssue::mapping(const json::Value& data) {
  json::Object out;
  for (const char* key : {"id", "number", "body", "state", "title", "url"}) out[key] = member_or(data, key);
  json::Array logins;
  const json::Value assignees = member_or(data, "assignees", json::Object{});
  const json::Value nodes = member_or(assignees, "nodes", json::Array{});
  if (nodes.is_array()) {
    for (const auto& entry : nodes.get_array()) logins.push_back(member_or(entry, "login"));
  }
  out["assignees"] = std::move(logins);
  put_parent(out, data);
  out["comments"] = member_or(member_or(data, "comments", json::Object{}), "totalCount");
  put_timestamps(out, data, {{"closedAt", "closed_at"}, {"createdAt", "created_at"}, {"updatedAt", "updated_at"}});
  put_author(out, data);
  put_models<GQLLabel>(out, data, "labels", "labels");
  if (auto milestone = GQLMilestone::from_dict(member_or(data, "milestone"))) out["milestone"] = record::to_json(*milestone);
  put_models<GQLPullRequestSimple>(out, data, "closedByPullRequestsReferences", "closed_by");
  if (auto details = GQLProjectDetails::from_dict(data)) out["project_details"] = record::to_json(*details);
  if (auto repository = GQLRepository::from_dict(member_or(data, "repository"))) {
    out["repository"] = record::to_json(*repository);
  }
  return out;
}

}  // namespace vesk::github
