#pragma once
// Bodies of the Projects V2 routes: the project list, the item listing, adding,
// reading and updating an item, and the field listing; with the sort options of
// the project list and the kinds of item a project takes.

#include "handler/model.hpp"
#include "json/json.hpp"
#include "record/enum_spec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::github::requests {

inline constexpr std::string_view ORGANIZATION_DESCRIPTION = "The organization that owns the project.";
inline constexpr std::string_view PROJECT_NUMBER_DESCRIPTION = "The number of the project.";

enum class OrderByDirection { ASC, DESC };
enum class OrderByField { CREATED_AT, NUMBER, TITLE, UPDATED_AT };
enum class ContentType { ISSUE, PULL_REQUEST };

// "asc"/"desc"; "created_at"/"number"/"title"/"updated_at"; "Issue"/"PullRequest".
[[nodiscard]] const record::EnumSpec<OrderByDirection>& describe_enum(OrderByDirection);
[[nodiscard]] const record::EnumSpec<OrderByField>& describe_enum(OrderByField);
[[nodiscard]] const record::EnumSpec<ContentType>& describe_enum(ContentType);

struct GithubProjectBaseRequest : handler::BaseRequestModel {
  std::string organization;
  std::int64_t number = 0;
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::int64_t> page = 1;
  std::optional<bool> force_new = false;

  static const record::RecordType& record_type();
};

// The date bounds stay text; waiting is turned off by the listing, not here,
// when callback URLs are given.
struct GithubListProjectCardsRequest : GithubProjectBaseRequest {
  std::optional<std::string> status;
  std::optional<std::string> type;
  std::optional<std::string> created_at_from;
  std::optional<std::string> created_at_to;
  std::optional<std::string> updated_at_from;
  std::optional<std::string> updated_at_to;
  std::optional<bool> summarize = false;
  std::optional<std::vector<std::string>> callback_urls;
  std::optional<bool> waiting;

  static const record::RecordType& record_type();
};

// Null order_by/direction: the route asks for NUMBER, DESC.
struct GithubListProjectsRequest : handler::BaseRequestModel {
  std::string organization;
  std::optional<std::string> query;
  std::optional<bool> force_new = false;
  std::optional<OrderByField> order_by;
  std::optional<OrderByDirection> direction;
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::int64_t> page = 1;

  static const record::RecordType& record_type();
};

struct GithubAddProjectItemRequest : handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::string repository;
  ContentType content_type = ContentType::ISSUE;
  std::int64_t content_number = 0;

  static const record::RecordType& record_type();
};

struct GithubGetProjectItemRequest : handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::int64_t item_id = 0;
  std::optional<bool> force_new = false;

  static const record::RecordType& record_type();
};

// value is required but may be null (clears the field); text, integer and real
// numbers pass for any field and GitHub judges the combination.
struct FieldUpdate : handler::BaseRequestModel {
  std::int64_t id = 0;
  json::Value value;

  static const record::RecordType& record_type();
};

struct GithubUpdateProjectItemRequest : handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::int64_t item_id = 0;
  std::vector<FieldUpdate> fields;

  static const record::RecordType& record_type();
};

struct GithubListProjectFieldsRequest : handler::BaseRequestModel {
  std::string organization;
  std::int64_t project_number = 0;
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::string> before;
  std::optional<std::string> after;
  std::optional<bool> force_new = false;

  static const record::RecordType& record_type();
};

}  // namespace vesk::github::requests
