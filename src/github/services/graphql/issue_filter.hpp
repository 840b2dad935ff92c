#pragma once
// The filters of the GraphQL issue and pull-request listings: the states GitHub's
// GraphQL schema names, and the issue filter a caller may send, which becomes the
// listing's `filterBy` argument.

#include "json/json.hpp"
#include "record/enum_spec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::github {

enum class GQLIssueState { OPEN, CLOSED };
enum class GQLPullRequestState { OPEN, CLOSED, MERGED };

// GitHub's own upper-case texts.
[[nodiscard]] const record::EnumSpec<GQLIssueState>& describe_enum(GQLIssueState);
[[nodiscard]] const record::EnumSpec<GQLPullRequestState>& describe_enum(GQLPullRequestState);

struct GQLIssueFilter {
  std::optional<std::string> assignee;
  std::optional<std::string> created_by;
  std::optional<std::string> mentioned;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> milestone;
  std::optional<std::string> milestone_number;
  std::optional<std::string> since;
  std::optional<std::vector<GQLIssueState>> states;

  static const record::RecordType& record_type();

  // The members that are set, under GitHub's camelCase names (createdBy,
  // milestoneNumber), in field order: the listing's `filterBy` object.
  [[nodiscard]] json::Object to_dict() const;
};

}  // namespace vesk::github
