#include "google/requests/comments.hpp"

#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <exception>

namespace vesk::google::requests {
namespace {

constexpr const char* kDateMessage = "Date must be in RFC 3339 format";

// The descriptions keep the runs of spaces callers have always seen in the schema.
const std::string kRun12(12, ' ');
const std::string kRun13(13, ' ');

void check_dates(const ListCommentsRequest& request) {
  const std::pair<const char*, const std::optional<std::string>*> filters[] = {
      {"start_modified_time", &request.start_modified_time},
      {"end_modified_time", &request.end_modified_time},
  };
  for (const auto& [name, value] : filters) {
    try {
      (void)validate_date_format(*value);
    } catch (const record::ValueError& error) {
      std::throw_with_nested(record::ValueError(std::string("Invalid date format for ") + name + ": " + error.what()));
    }
  }
}

}  // namespace

std::optional<client::IsoDateTime> validate_date_format(const std::optional<std::string>& date) {
  if (!date || date->empty()) return std::nullopt;
  try {
    return client::parse_iso8601(*date);
  } catch (const client::DateTimeFormatError&) {
    std::throw_with_nested(record::ValueError(kDateMessage));
  }
}

const record::RecordType& BaseCommentsRequestModel::record_type() {
  static const auto type = record::Record<BaseCommentsRequestModel>("BaseCommentsRequestModel")
                               .description("Base request model for Google Docs comments.")
                               .base<handler::BaseRequestModel>()
                               .field(&BaseCommentsRequestModel::document_id, "document_id",
                                      {.description = "ID of the document."})
                               .build();
  return *type;
}

const record::RecordType& ListCommentsRequest::record_type() {
  static const auto type =
      record::Record<ListCommentsRequest>("ListCommentsRequest")
          .description("List comment request model.")
          .base<BaseCommentsRequestModel>()
          .field(&ListCommentsRequest::page_size, "page_size",
                 {.default_value = 30,
                  .description = "The maximum number of replies to return per page." + kRun12 +
                                 "Default value is 30." + kRun12 + "Minimum value is 1." + kRun12 +
                                 "Maximum value is 100.",
                  .ge = 1,
                  .le = 100})
          .field(&ListCommentsRequest::page_token, "page_token",
                 {.default_value = nullptr,
                  .description = "The token for continuing a previous list request on the next page." + kRun13 +
                                 "This should be set to the value of 'nextPageToken' from the previous response."})
          .field(&ListCommentsRequest::include_deleted, "include_deleted",
                 {.default_value = nullptr,
                  .description = "Whether to include deleted replies. Deleted replies will not include their "
                                 "original content."})
          .field(&ListCommentsRequest::start_modified_time, "start_modified_time",
                 {.default_value = nullptr,
                  .description = "Filter the comments after when the last time the reply was modified" + kRun13 +
                                 "(RFC 3339 date-time) example: 2022-01-01T00:00:00Z"})
          .field(&ListCommentsRequest::end_modified_time, "end_modified_time",
                 {.default_value = nullptr,
                  .description = "Filter time end by the last time the reply was modified" + kRun13 +
                                 "(RFC 3339 date-time) example: 2022-01-01T00:00:00Z"})
          .check(check_dates)
          .build();
  return *type;
}

const record::RecordType& SummarizeCommentsRequest::record_type() {
  static const auto type = record::Record<SummarizeCommentsRequest>("SummarizeCommentsRequest")
                               .description("Summarize comments request model.")
                               .base<BaseCommentsRequestModel>()
                               .build();
  return *type;
}

}  // namespace vesk::google::requests
