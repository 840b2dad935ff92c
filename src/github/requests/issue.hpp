#pragma once
// Bodies of the issue routes: create, read, list, list comments, comment, the
// search across repositories and one page of GitHub's own issue and
// pull-request search.

#include "github/services/graphql/common.hpp"
#include "github/services/graphql/issue_filter.hpp"
#include "github/helpers/common.hpp"
#include "github/helpers/search_fields.hpp"
#include "github/requests/repositories.hpp"
#include "handler/model.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::github::requests {

struct CreateIssueRequest : BasicRepositoryRequest {
  std::string title;
  std::optional<std::string> body;
  std::optional<std::vector<std::string>> assignees;
  std::optional<std::int64_t> milestone;
  std::optional<std::vector<std::string>> labels;

  static const record::RecordType& record_type();
};

// Pages by cursor like GithubCursorListRequest; its fields follow owner and repo.
struct GQLListIssuesRequest : BasicRepositoryRequest {
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::string> cursor;
  std::optional<bool> from_last = false;
  std::optional<GQLIssueOrderBy> order_by;
  std::optional<GQLDirection> direction;
  std::optional<GQLIssueFilter> filter_by;

  static const record::RecordType& record_type();
};

struct GetIssueRequest : BasicRepositoryRequest {
  std::int64_t issue_number = 0;

  static const record::RecordType& record_type();
};

struct GetIssueCommentsRequest : GetIssueRequest {
  std::optional<bool> force_new = false;
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::int64_t> page = 1;
  std::optional<IssueCommentOrderField> order_by = IssueCommentOrderField::CREATED_AT;
  std::optional<Direction> direction = Direction::DESC;

  static const record::RecordType& record_type();
};

// No length bound on body: GitHub judges the length.
struct AddIssueCommentRequest : GetIssueRequest {
  std::string body;

  static const record::RecordType& record_type();
};

struct SearchIssuesRequest : handler::BaseRequestModel {
  std::optional<std::vector<std::string>> repositories;
  std::optional<IssueState> state = IssueState::ALL;
  std::optional<std::string> creator;
  std::optional<std::vector<IssueFields>> fields;
  std::optional<bool> summarize = false;
  std::optional<IssueOrderBy> sort = IssueOrderBy::UPDATED;
  std::optional<Direction> direction = Direction::DESC;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> assignee;
  std::optional<std::int64_t> milestone;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<bool> waiting;

  static const record::RecordType& record_type();
};

// The sort keys of GitHub's issue search, in the order GitHub documents them.
[[nodiscard]] const std::vector<std::string>& search_sort_options();

// `sort` must be sent (null asks for best match); `order` is "asc" or "desc".
struct GithubSearchIssuePrRequest : handler::BaseRequestModel {
  std::string query;
  std::optional<std::string> sort;
  std::optional<std::string> order = "desc";
  std::optional<std::int64_t> page = 1;
  std::optional<std::int64_t> per_page = 30;

  static const record::RecordType& record_type();
};

}  // namespace vesk::github::requests
