#include "github/services/graphql/fragments/issue_simple.hpp"

namespace vesk::github {

const std::string_view ISSUE_SIMPLE_FRAGMENT = R"(
    fragment IssueSimpleFragment on Issue {
        id
        title
        parent {
            url
            number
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
    }
)";

const record::RecordType& GQLIssueSimple::record_type() {
  using T = GQLIssueSimple;
  static const auto type =
      record::Record<T>("GQLIssueSimple")
          .field(&T::id, "id", {.description = "The ID of the issue"})
          .field(&T::title, "title", {.description = "The title of the issue"})
          .field(&T::parent_number, "parent_number",
                 {.default_value = nullptr, .description = "The number of the parent issue if it exists"})
          .field(&T::parent_url, "parent_url",
                 {.default_value = nullptr, .description = "The URL of the parent issue if it exists"})
          .field(&T::project_details, "project_details",
                 {.default_value = nullptr, .description = "The project details of the issue"})
          .build();
  return *type;
}

void put_parent(json::Object& out, const json::Value& node) {
  const json::Value parent = member_or(node, "parent", json::Object{});
  const bool set = is_set(parent);
  out["parent_url"] = set ? member_or(parent, "url") : json::Value(nullptr);
  out["parent_number"] = set ? member_or(parent, "number") : json::Value(nullptr);
}

json::Object GQLIssueSimple::mapping(const json::Value& data) {
  json::Object out;
  out["id"] = member_or(data, "id");
  out["title"] = member_or(data, "title");
  put_parent(out, data);
  out["project_details"] = nested(GQLProjectDetails::from_dict(data));
  return out;
}

}  // namespace vesk::github
