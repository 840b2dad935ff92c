#pragma once
// The custom field filters a caller attaches to a request to thin out the answer. Each
// kind reads one value of an answer item by dot path ("creator.age"; keys are exact and
// case-sensitive) and decides whether the item passes.
//
// A value of the wrong kind for the filter (a number under a "string" filter, an array
// anywhere) is the caller's mistake: `apply` throws host::BadRequestException with the
// message "Field value <value> is not a string" (" is not a number", " is not a date").

#include "filter/filter_type.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk::record {
class RecordType;
}  // namespace vesk::record

namespace vesk::filter {

// Fields every kind has. `root`, when set to a non-empty path, makes the filter judge the
// elements of the array at that path inside each item instead of the item itself.
// Never validated into by itself.
struct BaseCustomFieldFilter {
  std::string field_name;
  std::optional<std::string> root;

  static const record::RecordType& record_type();
};

// Passes dates within [from_date, to_date], both inclusive (see date_reading.hpp for the
// forms read; offsets are honoured). A null or empty bound leaves that side open; a bound
// that is not a date is the caller's mistake and throws host::BadRequestException naming
// it. An item date that cannot be read does not pass.
struct DateRangeFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::kDateRange;
  // Fixed to kType; in JSON the "type" text that selects the kind.
  FilterType type = kType;
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;

  [[nodiscard]] bool apply(const json::Object& item) const;
  static const record::RecordType& record_type();
};

// Passes a text equal to `value` (whole text; letter case ignored only when ignore_case
// is true — null compares exactly).
struct StringFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::kString;
  // Fixed to kType; in JSON the "type" text that selects the kind.
  FilterType type = kType;
  std::string value;
  std::optional<bool> ignore_case = true;

  [[nodiscard]] bool apply(const json::Object& item) const;
  static const record::RecordType& record_type();
};

// Passes a text equal to one of `values`; every text when `values` is empty.
struct StringListFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::kStringList;
  // Fixed to kType; in JSON the "type" text that selects the kind.
  FilterType type = kType;
  std::vector<std::string> values;
  std::optional<bool> ignore_case = true;

  [[nodiscard]] bool apply(const json::Object& item) const;
  static const record::RecordType& record_type();
};

// Passes a number (booleans count as 0 and 1) equal to `value`.
struct NumberFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::kNumber;
  // Fixed to kType; in JSON the "type" text that selects the kind.
  FilterType type = kType;
  double value = 0;

  [[nodiscard]] bool apply(const json::Object& item) const;
  static const record::RecordType& record_type();
};

// Passes a number equal to one of `values`; no number when `values` is empty.
struct NumberListFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::kNumberList;
  // Fixed to kType; in JSON the "type" text that selects the kind.
  FilterType type = kType;
  std::vector<double> values;

  [[nodiscard]] bool apply(const json::Object& item) const;
  static const record::RecordType& record_type();
};

// Passes numbers within [from_value, to_value], both inclusive; a null bound is open.
struct NumberRangeFilter : BaseCustomFieldFilter {
  static constexpr FilterType kType = FilterType::kNumberRange;
  // Fixed to kType; in JSON the "type" text that selects the kind.
  FilterType type = kType;
  std::optional<double> from_value;
  std::optional<double> to_value;

  [[nodiscard]] bool apply(const json::Object& item) const;
  static const record::RecordType& record_type();
};

using FilterUnion =
    std::variant<DateRangeFilter, StringFilter, StringListFilter, NumberFilter, NumberListFilter, NumberRangeFilter>;

// One element of a request's `response_filters`: in JSON exactly the object of the filter
// it wraps, whose "type" selects the kind.
class CustomFieldFilter {
 public:
  // Implicit, so a kind made in code stands wherever a filter is expected.
  CustomFieldFilter() = default;
  CustomFieldFilter(FilterUnion root) : root_(std::move(root)) {}  // NOLINT(google-explicit-constructor)

  // Validation (record::from_json<CustomFieldFilter>) and JSON output go through this.
  static const record::RecordType& record_type();

  [[nodiscard]] const FilterUnion& root() const noexcept { return root_; }
  [[nodiscard]] FilterType type() const noexcept;
  [[nodiscard]] const std::string& field_name() const noexcept;
  // The array path of the wrapped filter (its `root` field).
  [[nodiscard]] const std::optional<std::string>& root_path() const noexcept;
  [[nodiscard]] bool apply(const json::Object& item) const;

 private:
  const BaseCustomFieldFilter& base() const noexcept;

  FilterUnion root_;
};

}  // namespace vesk::filter
