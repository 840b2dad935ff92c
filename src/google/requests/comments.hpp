#pragma once
// Request bodies of the document comment operations, and the date check that
// they and the Drive permission records share.

#include "google/client/date_time.hpp"
#include "handler/model.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google::requests {

// Absent for an absent or empty text, else what the text denotes. Throws
// record::ValueError "Date must be in RFC 3339 format" (the parser's error
// nested) for anything the ISO 8601 reader refuses; despite the message, every
// form that reader accepts passes.
[[nodiscard]] std::optional<client::IsoDateTime> validate_date_format(const std::optional<std::string>& date);

// Base request model for Google Docs comments.
struct BaseCommentsRequestModel : handler::BaseRequestModel {
  std::string document_id;

  static const record::RecordType& record_type();
};

// List comment request model. The time filters are kept as sent; a whole-record
// check refuses one that validate_date_format refuses, naming the field.
struct ListCommentsRequest : BaseCommentsRequestModel {
  std::optional<std::int64_t> page_size = 30;
  std::optional<std::string> page_token;
  std::optional<bool> include_deleted;
  std::optional<std::string> start_modified_time;
  std::optional<std::string> end_modified_time;

  static const record::RecordType& record_type();
};

// Summarize comments request model.
struct SummarizeCommentsRequest : BaseCommentsRequestModel {
  static const record::RecordType& record_type();
};

}  // namespace vesk::google::requests
