#include "github/services/graphql/fragments/issue_project_details.hpp"

namespace vesk::github {

const std::string_view ISSUE_PROJECT_DETAILS_FRAGMENT = R"(
    fragment IssueProjectDetails on Issue {
        number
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

const record::RecordType& GQLIssueProjectDetails::record_type() {
  using T = GQLIssueProjectDetails;
  static const auto type = record::Record<T>("GQLIssueProjectDetails")
                               .field(&T::number, "number", {.description = "The number of the issue"})
                               .field(&T::project_details, "project_details",
                                      {.default_value = nullptr, .description = "The project details of the issue"})
                               .build();
  return *type;
}

json::Object GQLIssueProjectDetails::mapping(const json::Value& data) {
  json::Object out;
  out["number"] = member_or(data, "number");
  out["project_details"] = nested(GQLProjectDetails::from_dict(data));
  return out;
}

}  // namespace vesk::github
