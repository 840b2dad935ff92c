#pragma once
// An issue's number with the Projects V2 boards it is on.

#include "github/services/graphql/fragments/base.hpp"
#include "github/services/graphql/project_details.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::github {

extern const std::string_view ISSUE_PROJECT_DETAILS_FRAGMENT;

struct GQLIssueProjectDetails {
  std::int64_t number = 0;
  std::optional<GQLProjectDetails> project_details;

  static const record::RecordType& record_type();
  [[nodiscard]] static json::Object mapping(const json::Value& data);
  [[nodiscard]] static std::optional<GQLIssueProjectDetails> from_dict(const json::Value& data) {
    return gql_from_dict<GQLIssueProjectDetails>(data);
  }
};

}  // namespace vesk::github
