#pragma once
// What the GitHub request bodies share: cursor paging of GraphQL listings, the
// ISO 8601 date check of date fields, and the field options every paged body
// repeats. Date fields stay the text the caller sent; the checks only refuse text
// that is no date.

#include "github/utils/date_time.hpp"
#include "handler/model.hpp"
#include "json/json.hpp"
#include "record/field.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::github::requests {

struct GithubCursorListRequest : handler::BaseRequestModel {
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::string> cursor;
  std::optional<bool> from_last = false;

  static const record::RecordType& record_type();
};

// None for null or empty text; otherwise the ISO 8601 date or date-time it reads
// as. Throws record::ValueError("Date must be in ISO 8601 format").
std::optional<DateTime> validate_date_format(const std::optional<std::string>& date);

// Each named field of a validated body, in order, through validate_date_format;
// the first failure throws record::ValueError("Invalid date format for <name>:
// <reason>") and later names are not examined.
void validate_fields_datetime_iso_8601(const json::Object& values, const std::vector<std::string>& fields);

// The same walk for dates in GITHUB_DATE_FORMAT (a day, no time): "Invalid date
// format for <name>: <the date reader's reason>".
void validate_fields_github_date(const json::Object& values, const std::vector<std::string>& fields);

// A record check running validate_fields_datetime_iso_8601 (or the GitHub date
// walk) over `fields`; added with Record::validator().
[[nodiscard]] record::RecordValidator iso_8601_dates(std::vector<std::string> fields);
[[nodiscard]] record::RecordValidator github_dates(std::vector<std::string> fields);

// "<lead> (max 100)." with the paging maximum.
[[nodiscard]] std::string per_page_description(std::string_view lead = "The number of results per page");

// Options of the paging fields: per_page defaults to 30 within 1..100, page to 1
// and at least 1; null passes both.
[[nodiscard]] record::FieldOptions per_page_options(std::string description = per_page_description());
[[nodiscard]] record::FieldOptions page_options(std::string description);

// The cursor fields of GithubCursorListRequest, for bodies that page by cursor
// without deriving from it.
[[nodiscard]] record::FieldOptions cursor_options();
[[nodiscard]] record::FieldOptions from_last_options();

// The request records here write their optional fields with it.
using record::defaults_to_null;
// The optional callback URL list of a search, at most common::callback::kMaxCallbackUrls long.
[[nodiscard]] record::FieldOptions callback_urls_options(std::string description);

}  // namespace vesk::github::requests
