#include "github/services/graphql/fragments/pull_request_simple.hpp"

namespace vesk::github {

const std::string_view PULL_REQUEST_SIMPLE_FRAGMENT = R"(
    fragment PullRequestSimpleFragment on PullRequest {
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
        projectsV2(first: 10) {
            nodes {
                ...ProjectFragment
            }
        }
    }
)";

const record::RecordType& GQLPullRequestSimple::record_type() {
  using T = GQLPullRequestSimple;
  static const auto type =
      record::Record<T>("GQLPullRequestSimple")
          .field(&T::assignees, "assignees",
                 {.default_value = nullptr, .description = "The assignees of the pull request"})
          .field(&T::author, "author", {.default_value = nullptr, .description = "The author of the pull request"})
          .field(&T::body, "body", {.description = "The body of the pull request"})
          .field(&T::body_html, "body_html", {.description = "The HTML body of the pull request"})
          .field(&T::body_text, "body_text", {.description = "The text body of the pull request"})
          .field(&T::closed, "closed", {.description = "Whether the pull request is closed"})
          .field(&T::draft, "draft", {.default_value = nullptr, .description = "Whether the pull request is a draft"})
          .field(&T::closed_at, "closed_at",
                 timestamp_field({.default_value = nullptr,
                                  .description = "The date and time the pull request was closed"}))
          .field(&T::created_at, "created_at",
                 timestamp_field({.description = "The date and time the pull request was created"}))
          .field(&T::updated_at, "updated_at",
                 timestamp_field({.description = "The date and time the pull request was updated"}))
          .field(&T::merged_at, "merged_at",
                 timestamp_field({.default_value = nullptr,
                                  .description = "The date and time the pull request was merged"}))
          .field(&T::number, "number", {.description = "The number of the pull request"})
          .field(&T::title, "title", {.description = "The title of the pull request"})
          .field(&T::url, "url", {.description = "The URL of the pull request"})
          .field(&T::state, "state", {.description = "The state of the pull request"})
          .field(&T::labels, "labels", {.default_value = nullptr, .description = "The labels of the pull request"})
          .field(&T::project_details, "project_details",
                 {.default_value = nullptr, .description = "The project details of the pull request"})
          .build();
  return *type;
}

void put_author(json::Object& out, const json::Value& node) {
  const json::Value* author = member(&node, "author");
  const json::Value* login = member(author, "login");
  if (is_set(author) && is_set(login)) out["author"] = *login;
}

json::Object GQLPullRequestSimple::mapping(const json::Value& data) {
  json::Object out;
  for (const auto& [field, key] : std::initializer_list<std::pair<const char*, const char*>>{
           {"body", "body"}, {"body_html", "bodyHTML"}, {"body_text", "bodyText"}, {"closed", "closed"},
           {"draft", "isDraft"}, {"number", "number"}, {"title", "title"}, {"url", "url"}, {"state", "state"}}) {
    out[field] = member_or(data, key);
  }
  put_timestamps(out, data,
                 {{"closedAt", "closed_at"}, {"createdAt", "created_at"}, {"updatedAt", "updated_at"},
                  {"mergedAt", "merged_at"}});
  put_author(out, data);
  const json::Value* nodes = member(member(&data, "assignees"), "nodes");
  if (is_set(nodes) && nodes->is_array()) {
    json::Array logins;
    for (const auto& entry : nodes->get_array()) {
      const json::Value* login = member(&entry, "login");
      if (is_set(entry) && is_set(login)) logins.push_back(*login);
    }
    if (!logins.empty()) out["assignees"] = std::move(logins);
  }
  put_models<GQLLabel>(out, data, "labels", "labels");
  if (auto details = GQLProjectDetails::from_dict(data)) out["project_details"] = record::to_json(*details);
  return out;
}

}  // namespace vesk::github
