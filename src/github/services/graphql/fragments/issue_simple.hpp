#pragma once
// An issue in summary, as a pull request lists the issues it closes.

#include "github/services/graphql/fragments/base.hpp"
#include "github/services/graphql/project_details.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::github {

extern const std::string_view ISSUE_SIMPLE_FRAGMENT;

struct GQLIssueSimple {
  std::string id;
  std::string title;
  std::optional<std::int64_t> parent_number;
  std::optional<std::string> parent_url;
  std::optional<GQLProjectDetails> project_details;

  static const record::RecordType& record_type();
  [[nodiscard]] static json::Object mapping(const json::Value& data);
  [[nodiscard]] static std::optional<GQLIssueSimple> from_dict(const json::Value& data) {
    return gql_from_dict<GQLIssueSimple>(data);
  }
};

// The parent's "url" and "number" under parent_url and parent_number, both
// null when the node's "parent" is absent or empty.
void put_parent(json::Object& out, const json::Value& node);

}  // namespace vesk::github
