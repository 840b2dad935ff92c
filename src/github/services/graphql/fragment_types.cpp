#include "github/services/graphql/fragment_types.hpp"

namespace vesk::github {

const record::EnumSpec<FragmentTypes>& describe_enum(FragmentTypes) {
  static const record::EnumSpec<FragmentTypes> spec("FragmentTypes",
                                                    {{FragmentTypes::COMMIT, "commit"},
                                                     {FragmentTypes::ISSUE, "issue"},
                                                     {FragmentTypes::PULL_REQUEST, "pull_request"},
                                                     {FragmentTypes::PULL_REQUEST_REVIEW, "pull_request_review"}},
                                                    "Fragment types for GitHub GraphQL API.");
  return spec;
}

const std::vector<FragmentTypes>& all_fragment_types() {
  static const std::vector<FragmentTypes> kinds{FragmentTypes::COMMIT, FragmentTypes::ISSUE,
                                                FragmentTypes::PULL_REQUEST, FragmentTypes::PULL_REQUEST_REVIEW};
  return kinds;
}

}  // namespace vesk::github
