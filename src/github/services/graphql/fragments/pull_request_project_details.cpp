#include "github/services/graphql/fragments/pull_request_project_details.hpp"

namespace vesk::github {

const std::string_view PULL_REQUEST_PROJECT_DETAILS_FRAGMENT = R"(
    fragment PullRequestProjectDetails on PullRequest {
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

const record::RecordType& GQLPullRequestProjectDetails::record_type() {
  using T = GQLPullRequestProjectDetails;
  static const auto type = record::Record<T>("GQLPullRequestProjectDetails")
                               .field(&T::number, "number", {.description = "The number of the pull request"})
                               .field(&T::project_details, "project_details",
                                      {.default_value = nullptr, .description = "The project details of the pull request"})
                               .build();
  return *type;
}

json::Object GQLPullRequestProjectDetails::mapping(const json::Value& data) {
  json::Object out;
  out["number"] = member_or(data, "number");
  out["project_details"] = nested(GQLProjectDetails::from_dict(data));
  return out;
}

}  // namespace vesk::github
