#pragma once
// A pull request whole: the summary with the issues it closes, its repository
// and its comment count.

#include "github/services/graphql/fragments/issue_simple.hpp"
#include "github/services/graphql/fragments/pull_request_simple.hpp"
#include "github/services/graphql/fragments/repository.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk::github {

extern const std::string_view PULL_REQUEST_FRAGMENT;

struct GQLPullRequest : GQLPullRequestSimple {
  std::vector<GQLIssueSimple> closing_issues_references;
  std::optional<GQLRepository> repository;
  std::int64_t comments = 0;

  static const record::RecordType& record_type();
  // The summary's mapping, then the entries of its own.
  [[nodiscard]] static json::Object mapping(const json::Value& data);
  [[nodiscard]] static std::optional<GQLPullRequest> from_dict(const json::Value& data) {
    return gql_from_dict<GQLPullRequest>(data);
  }
};

}  // namespace vesk::github
