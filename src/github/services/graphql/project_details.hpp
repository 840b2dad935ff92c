#pragma once
// The Projects V2 boards an issue or pull request is on: its items on them
// and the boards themselves.

#include "github/services/graphql/project.hpp"

#include <optional>
#include <vector>

namespace vesk::github {

struct GQLProjectDetails {
  std::vector<GQLProjectItemBasic> project_items;
  std::vector<GQLProjectBasic> projects;

  static const record::RecordType& record_type();
  // From an issue or pull-request node's "projectItems" and "projectsV2"; none
  // when the node is null or empty or is on no board.
  [[nodiscard]] static std::optional<GQLProjectDetails> from_dict(const json::Value& data);
};

}  // namespace vesk::github
