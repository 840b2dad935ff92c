#pragma once
// An issue whole, as the issue get and list operations answer it.

#include "github/services/graphql/fragments/base.hpp"
#include "github/services/graphql/fragments/label.hpp"
#include "github/services/graphql/fragments/milestone.hpp"
#include "github/services/graphql/fragments/pull_request_simple.hpp"
#include "github/services/graphql/fragments/repository.hpp"
#include "github/services/graphql/project_details.hpp"
#include "github/utils/date_time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::github {

extern const std::string_view ISSUE_FRAGMENT;

struct GQLIssue {
  std::string id;
  std::optional<std::vector<std::string>> assignees;
  std::int64_t number = 0;
  std::string body;
  std::string state;
  std::optional<DateTime> closed_at;
  std::optional<std::vector<GQLPullRequestSimple>> closed_by;
  std::optional<std::vector<GQLLabel>> labels;
  std::optional<GQLMilestone> milestone;
  std::optional<GQLProjectDetails> project_details;
  std::optional<std::string> author;
  DateTime created_at;
  DateTime updated_at;
  std::string title;
  std::string url;
  std::optional<std::int64_t> parent_number;
  std::optional<std::string> parent_url;
  std::optional<GQLRepository> repository;
  std::int64_t comments = 0;

  static const record::RecordType& record_type();
  [[nodiscard]] static json::Object mapping(const json::Value& data);
  [[nodiscard]] static std::optional<GQLIssue> from_dict(const json::Value& data) { return gql_from_dict<GQLIssue>(data); }
};

}  // namespace vesk::github
