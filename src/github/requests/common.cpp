#include "github/requests/common.hpp"

#include "common/callback.hpp"
#include "github/constants.hpp"
#include "github/utils/date_bounds.hpp"
#include "record/errors.hpp"
#include "record/record_type.hpp"
#include "record/typed_record.hpp"

#include <stdexcept>

namespace vesk::github::requests {
namespace {

std::optional<std::string> text_of(const json::Object& values, const std::string& name) {
  const auto* value = values.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

}  // namespace

const record::RecordType& GithubCursorListRequest::record_type() {
  using R = GithubCursorListRequest;
  static const auto type = record::Record<R>("GithubCursorListRequest")
                               .description("Request model for listing items with pagination.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::per_page, "per_page", per_page_options())
                               .field(&R::cursor, "cursor", cursor_options())
                               .field(&R::from_last, "from_last", from_last_options())
                               .build();
  return *type;
}

std::optional<DateTime> validate_date_format(const std::optional<std::string>& date) {
  if (!date || date->empty()) return std::nullopt;
  try {
    return parse_timestamp(*date);
  } catch (const std::invalid_argument&) {
    throw record::ValueError("Date must be in ISO 8601 format");
  }
}

void validate_fields_datetime_iso_8601(const json::Object& values, const std::vector<std::string>& fields) {
  for (const auto& name : fields) {
    try {
      (void)validate_date_format(text_of(values, name));
    } catch (const record::ValueError& e) {
      throw record::ValueError("Invalid date format for " + name + ": " + e.what());
    }
  }
}

void validate_fields_github_date(const json::Object& values, const std::vector<std::string>& fields) {
  for (const auto& name : fields) {
    const auto text = text_of(values, name);
    if (!text || text->empty()) continue;
    try {
      (void)parse_github_date(*text);
    } catch (const std::invalid_argument& e) {
      throw record::ValueError("Invalid date format for " + name + ": " + e.what());
    }
  }
}

record::RecordValidator iso_8601_dates(std::vector<std::string> fields) {
  record::RecordValidator v;
  v.mode = record::RecordValidator::Mode::kAfter;
  v.after = [fields = std::move(fields)](json::Object& values) { validate_fields_datetime_iso_8601(values, fields); };
  return v;
}

record::RecordValidator github_dates(std::vector<std::string> fields) {
  record::RecordValidator v;
  v.mode = record::RecordValidator::Mode::kAfter;
  v.after = [fields = std::move(fields)](json::Object& values) { validate_fields_github_date(values, fields); };
  return v;
}

std::string per_page_description(std::string_view lead) {
  return std::string(lead) + " (max " + std::to_string(MAXIMUM_ITEM_PER_PAGE) + ").";
}

record::FieldOptions per_page_options(std::string description) {
  return {.default_value = DEFAULT_ITEM_PER_PAGE,
          .description = std::move(description),
          .ge = MINIMUM_ITEM_PER_PAGE,
          .le = MAXIMUM_ITEM_PER_PAGE};
}

record::FieldOptions page_options(std::string description) {
  return {.default_value = DEFAULT_PAGE, .description = std::move(description), .ge = 1};
}

record::FieldOptions cursor_options() {
  return defaults_to_null("Returns the next page of items.");
}

record::FieldOptions from_last_options() {
  return {.default_value = false, .description = "Used to paginate in reverse."};
}

record::FieldOptions callback_urls_options(std::string description) {
  record::FieldOptions options = defaults_to_null(std::move(description));
  options.max_length = common::callback::kMaxCallbackUrls;
  return options;
}

}  // namespace vesk::github::requests
