#include "github/requests/projects.hpp"

#include "github/requests/common.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::requests {
namespace {

record::FieldOptions organization_options() {
  return {.description = std::string(ORGANIZATION_DESCRIPTION)};
}

record::FieldOptions project_number_options() {
  return {.description = std::string(PROJECT_NUMBER_DESCRIPTION)};
}

constexpr const char* kItemIdDescription = "The unique identifier of the project item.";

}  // namespace

const record::EnumSpec<OrderByDirection>& describe_enum(OrderByDirection) {
  static const record::EnumSpec<OrderByDirection> spec(
      "OrderByDirection", {{OrderByDirection::ASC, "asc"}, {OrderByDirection::DESC, "desc"}}, "Order by direction.");
  return spec;
}

const record::EnumSpec<OrderByField>& describe_enum(OrderByField) {
  static const record::EnumSpec<OrderByField> spec("OrderByField",
                                                   {{OrderByField::CREATED_AT, "created_at"},
                                                    {OrderByField::NUMBER, "number"},
                                                    {OrderByField::TITLE, "title"},
                                                    {OrderByField::UPDATED_AT, "updated_at"}},
                                                   "Order by field.");
  return spec;
}

const record::EnumSpec<ContentType>& describe_enum(ContentType) {
  static const record::EnumSpec<ContentType> spec(
      "ContentType", {{ContentType::ISSUE, "Issue"}, {ContentType::PULL_REQUEST, "PullRequest"}},
      "Content type for project items.");
  return spec;
}

const record::RecordType& GithubProjectBaseRequest::record_type() {
  using R = GithubProjectBaseRequest;
  static const auto type =
      record::Record<R>("GithubProjectBaseRequest")
          .description("Github Projects V2 Base Request.")
          .base<handler::BaseRequestModel>()
          .field(&R::organization, "organization", organization_options())
          .field(&R::number, "number", project_number_options())
          .field(&R::per_page, "per_page", per_page_options(per_page_description("The number of items to return per page")))
          .field(&R::page, "page", page_options("The page number to return."))
          .field(&R::force_new, "force_new",
                 {.default_value = false,
                  .description = "If True, forces a new query to the API and updates the cache."})
          .build();
  return *type;
}

const record::RecordType& GithubListProjectCardsRequest::record_type() {
  using R = GithubListProjectCardsRequest;
  static const auto type =
      record::Record<R>("GithubListProjectCardsRequest")
          .description("Github List Project Cards Request Body.")
          .base<GithubProjectBaseRequest>()
          .field(&R::status, "status", defaults_to_null("Status of the project item"))
          .field(&R::type, "type", defaults_to_null("Type of the project item"))
          .field(&R::created_at_from, "created_at_from",
                 defaults_to_null("Filter item created at from (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)"))
          .field(&R::created_at_to, "created_at_to",
                 defaults_to_null("Filter item created at to (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)"))
          .field(&R::updated_at_from, "updated_at_from",
                 defaults_to_null("Filter item updated at from (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)"))
          .field(&R::updated_at_to, "updated_at_to",
                 defaults_to_null("Filter item updated at to (ISO 8601 format: YYYY-MM-DDTHH:MM:SSZ)"))
          .field(&R::summarize, "summarize",
                 {.default_value = false, .description = "Whether to summarize the project items"})
          .field(&R::callback_urls, "callback_urls",
                 callback_urls_options("List of callback URLs to receive the response. After the task is completed, the response will "
                        "be sent to the callback URLs as a POST request. If 'callback_urls' is provided, 'waiting' will "
                        "be set to False."))
          .field(&R::waiting, "waiting",
                 defaults_to_null(
                     "Waiting mode. If True, wait for completion and return actual data (sync mode). If False or "
                     "None, process in background and return immediately (background mode)."))
          .validator(iso_8601_dates({"created_at_from", "created_at_to", "updated_at_from", "updated_at_to"}))
          .build();
  return *type;
}

const record::RecordType& GithubListProjectsRequest::record_type() {
  using R = GithubListProjectsRequest;
  static const auto type =
      record::Record<R>("GithubListProjectsRequest")
          .description("Github List Projects Request Body.")
          .base<handler::BaseRequestModel>()
          .field(&R::organization, "organization", organization_options())
          .field(&R::query, "query", defaults_to_null("Query to search for"))
          .field(&R::force_new, "force_new",
                 {.default_value = false,
                  .description = "If True, forces a new query to the API and updates the cache."})
          .field(&R::order_by, "order_by",
                 defaults_to_null("Sorts the results by the given field. Available fields: created_at, number, title, "
                        "updated_at.\n        If not provided, default to \"number\"."))
          .field(&R::direction, "direction",
                 defaults_to_null(
                     "The direction in which to order the results by. Available directions: asc, desc.\n        If "
                     "not provided, default to \"desc\"."))
          .field(&R::per_page, "per_page", per_page_options())
          .field(&R::page, "page", page_options("The page number to return."))
          .build();
  return *type;
}

const record::RecordType& GithubAddProjectItemRequest::record_type() {
  using R = GithubAddProjectItemRequest;
  static const auto type =
      record::Record<R>("GithubAddProjectItemRequest")
          .description("Github Add Project Item Request Body.")
          .base<handler::BaseRequestModel>()
          .field(&R::organization, "organization", organization_options())
          .field(&R::project_number, "project_number", project_number_options())
          .field(&R::repository, "repository", {.description = "The repository that owns the issue or pull request."})
          .field(&R::content_type, "content_type",
                 {.description = "The type of item to add to the project. Must be either Issue or PullRequest."})
          .field(&R::content_number, "content_number",
                 {.description = "The number of the Issue or Pull Request to add to the project item."})
          .build();
  return *type;
}

const record::RecordType& GithubGetProjectItemRequest::record_type() {
  using R = GithubGetProjectItemRequest;
  static const auto type =
      record::Record<R>("GithubGetProjectItemRequest")
          .description("Github Get Project Item Request Body.")
          .base<handler::BaseRequestModel>()
          .field(&R::organization, "organization", organization_options())
          .field(&R::project_number, "project_number", project_number_options())
          .field(&R::item_id, "item_id", {.description = kItemIdDescription})
          .field(&R::force_new, "force_new",
                 {.default_value = false,
                  .description = "If True, forces a new query to the API and bypasses the cache."})
          .build();
  return *type;
}

const record::RecordType& FieldUpdate::record_type() {
  using R = FieldUpdate;
  static const auto type =
      record::Record<R>("FieldUpdate")
          .description("Single field update for a project item.")
          .base<handler::BaseRequestModel>()
          .field(&R::id, "id", {.description = "The ID of the project field to update (integer)."})
          .field(&R::value, "value",
                 {.description = "The new value for the field. Can be: String (for text fields), Number (int or float "
                                 "for number fields), None (to clear the field).",
                  .type = record::Type::union_of({record::Type::str(), record::Type::integer(), record::Type::number(),
                                                  record::Type::null()})})
          .build();
  return *type;
}

const record::RecordType& GithubUpdateProjectItemRequest::record_type() {
  using R = GithubUpdateProjectItemRequest;
  static const auto type =
      record::Record<R>("GithubUpdateProjectItemRequest")
          .description("Github Update Project Item Request Body.")
          .base<handler::BaseRequestModel>()
          .field(&R::organization, "organization", organization_options())
          .field(&R::project_number, "project_number", project_number_options())
          .field(&R::item_id, "item_id", {.description = kItemIdDescription})
          .field(&R::fields, "fields",
                 {.description = "List of field updates. Each field contains an 'id' (integer) and 'value' (string | "
                                 "number | null).",
                  .min_length = 1})
          .build();
  return *type;
}

const record::RecordType& GithubListProjectFieldsRequest::record_type() {
  using R = GithubListProjectFieldsRequest;
  static const auto type =
      record::Record<R>("GithubListProjectFieldsRequest")
          .description("Github List Project Fields Request Body.")
          .base<handler::BaseRequestModel>()
          .field(&R::organization, "organization", organization_options())
          .field(&R::project_number, "project_number", {.description = std::string(PROJECT_NUMBER_DESCRIPTION), .gt = 0})
          .field(&R::per_page, "per_page", per_page_options(per_page_description("Number of results per page")))
          .field(&R::before, "before",
                 defaults_to_null("A cursor from Link header. If specified, searches for results before this cursor."))
          .field(&R::after, "after",
                 defaults_to_null("A cursor from Link header. If specified, searches for results after this cursor."))
          .field(&R::force_new, "force_new",
                 {.default_value = false, .description = "If true, bypass cache and fetch fresh data."})
          .build();
  return *type;
}

}  // namespace vesk::github::requests
