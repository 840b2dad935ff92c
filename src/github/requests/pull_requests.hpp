#pragma once
// Bodies of the pull-request routes: the search across repositories, one pull
// request, and the GraphQL listing of one repository.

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

struct SearchPullRequestsRequest : handler::BaseRequestModel {
  std::optional<std::vector<std::string>> repositories;
  std::optional<bool> merged;
  std::optional<bool> draft;
  std::optional<std::string> author;
  std::optional<std::vector<std::string>> labels;
  std::optional<PrState> state = PrState::ALL;
  std::optional<PrOrderBy> sort = PrOrderBy::CREATED;
  std::optional<Direction> direction = Direction::ASC;
  std::optional<std::vector<PullRequestFields>> fields;
  std::optional<bool> summarize = false;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<bool> waiting;

  static const record::RecordType& record_type();
};

struct GetPullRequestRequest : BasicRepositoryRequest {
  std::int64_t pull_number = 0;

  static const record::RecordType& record_type();
};

// Pages by cursor with fields of its own; from_last defaults to null here.
struct GQLListPullRequestsRequest : BasicRepositoryRequest {
  std::optional<GQLIssueOrderBy> order_by;
  std::optional<GQLDirection> direction;
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::vector<GQLPullRequestState>> states;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> head;
  std::optional<std::string> base;
  std::optional<std::string> cursor;
  std::optional<bool> from_last;

  static const record::RecordType& record_type();
};

}  // namespace vesk::github::requests
