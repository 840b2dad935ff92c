// The filters as records: how callers write them in request bodies and how their JSON
// Schema reads.

#include "filter/filter_type.hpp"
#include "filter/filters.hpp"
#include "record/enum_spec.hpp"
#include "record/typed_record.hpp"

#include <string>

namespace vesk::filter {
namespace {

using record::FieldOptions;
using record::Record;

// The "type" member of a kind: only the kind's own text, which is also its default.
template <class Kind>
FieldOptions type_field() {
  const std::string value(filter_type_value(Kind::kType));
  return {.default_value = json::Value(value), .type = record::Type::literal(json::Array{json::Value(value)})};
}

constexpr const char* kIgnoreCase = "Ignore case when filtering";
constexpr const char* kValue = "Value to filter by";
constexpr const char* kValues = "List of values to filter by";

}  // namespace

const record::EnumSpec<FilterType>& describe_enum(FilterType) {
  static const record::EnumSpec<FilterType> spec = [] {
    std::vector<std::pair<FilterType, std::string>> members;
    for (const FilterType type : kAllFilterTypes) members.emplace_back(type, std::string(filter_type_value(type)));
    return record::EnumSpec<FilterType>("FilterType", std::move(members), "Filter type enum for discriminated union.");
  }();
  return spec;
}

const record::RecordType& BaseCustomFieldFilter::record_type() {
  static const auto type =
      Record<BaseCustomFieldFilter>("BaseCustomFieldFilter")
          .field(&BaseCustomFieldFilter::field_name, "field_name",
                 {.description = "Name of the field (case-sensitive). Supports dot notation for nested fields "
                                 "(e.g., 'creator.age')"})
          .field(&BaseCustomFieldFilter::root, "root",
                 {.default_value = nullptr,
                  .description = "Optional root path to array. If set, array elements are filtered before applying "
                                 "filter to item."})
          .build();
  return *type;
}

const record::RecordType& DateRangeFilter::record_type() {
  static const auto type = Record<DateRangeFilter>("DateRangeFilter")
                               .description(
                                   "Filter items by a date range.\n"
                                   "\n"
                                   "Args:\n"
                                   "    from_date: Start date of the range\n"
                                   "    to_date: End date of the range")
                               .base<BaseCustomFieldFilter>()
                               .field(&DateRangeFilter::type, "type", type_field<DateRangeFilter>())
                               .field(&DateRangeFilter::from_date, "from_date",
                                      {.default_value = nullptr, .description = "Start date of the range"})
                               .field(&DateRangeFilter::to_date, "to_date",
                                      {.default_value = nullptr, .description = "End date of the range"})
                               .build();
  return *type;
}

const record::RecordType& StringFilter::record_type() {
  static const auto type = Record<StringFilter>("StringFilter")
                               .description("Filter items by string value.")
                               .base<BaseCustomFieldFilter>()
                               .field(&StringFilter::type, "type", type_field<StringFilter>())
                               .field(&StringFilter::value, "value", {.description = kValue})
                               .field(&StringFilter::ignore_case, "ignore_case",
                                      {.default_value = true, .description = kIgnoreCase})
                               .build();
  return *type;
}

const record::RecordType& StringListFilter::record_type() {
  static const auto type = Record<StringListFilter>("StringListFilter")
                               .description("Filter items by a list of string values.")
                               .base<BaseCustomFieldFilter>()
                               .field(&StringListFilter::type, "type", type_field<StringListFilter>())
                               .field(&StringListFilter::values, "values",
                                      {.default_value = json::Array{}, .description = kValues})
                               .field(&StringListFilter::ignore_case, "ignore_case",
                                      {.default_value = true, .description = kIgnoreCase})
                               .build();
  return *type;
}

const record::RecordType& NumberFilter::record_type() {
  static const auto type = Record<NumberFilter>("NumberFilter")
                               .description(
                                   "Filter items by a number.\n"
                                   "\n"
                                   "Args:\n"
                                   "    value: Value to filter by")
                               .base<BaseCustomFieldFilter>()
                               .field(&NumberFilter::type, "type", type_field<NumberFilter>())
                               .field(&NumberFilter::value, "value", {.description = kValue})
                               .build();
  return *type;
}

const record::RecordType& NumberListFilter::record_type() {
  static const auto type = Record<NumberListFilter>("NumberListFilter")
                               .description(
                                   "Filter items by a list of numbers.\n"
                                   "\n"
                                   "Args:\n"
                                   "    values: List of values to filter by")
                               .base<BaseCustomFieldFilter>()
                               .field(&NumberListFilter::type, "type", type_field<NumberListFilter>())
                               .field(&NumberListFilter::values, "values",
                                      {.default_value = json::Array{}, .description = kValues})
                               .build();
  return *type;
}

const record::RecordType& NumberRangeFilter::record_type() {
  static const auto type =
      Record<NumberRangeFilter>("NumberRangeFilter")
          .description(
              "Filter items by a number range. If none of the value is provided, will always return True.\n"
              "\n"
              "Args:\n"
              "    from_value: Start value of the range. If not provided, will ignore the lower bound.\n"
              "    to_value: End value of the range. If not provided, will ignore the upper bound.")
          .base<BaseCustomFieldFilter>()
          .field(&NumberRangeFilter::type, "type", type_field<NumberRangeFilter>())
          .field(&NumberRangeFilter::from_value, "from_value",
                 {.default_value = nullptr,
                  .description = "Start value of the range. If not provided, will ignore the lower bound."})
          .field(&NumberRangeFilter::to_value, "to_value",
                 {.default_value = nullptr,
                  .description = "End value of the range. If not provided, will ignore the upper bound."})
          .build();
  return *type;
}

const record::RecordType& CustomFieldFilter::record_type() {
  static const auto type =
      Record<CustomFieldFilter>("CustomFieldFilter")
          .description(
              "Root model for all filter types that uses discriminated union.\n"
              "\n"
              "This class uses the 'type' field to determine which filter to instantiate.\n"
              "Example usage in a request:\n"
              "\n"
              "```json\n"
              "{\n"
              "  \"filters\": [\n"
              "    {\n"
              "      \"type\": \"date_range\",\n"
              "      \"field_name\": \"due_date\",\n"
              "      \"from_date\": \"2023-01-01T00:00:00Z\",\n"
              "      \"to_date\": \"2023-12-31T23:59:59Z\"\n"
              "    },\n"
              "    {\n"
              "      \"type\": \"string_list\",\n"
              "      \"field_name\": \"status\",\n"
              "      \"values\": [\"open\", \"in progress\"]\n"
              "    }\n"
              "  ]\n"
              "}\n"
              "```")
          .root(&CustomFieldFilter::root_, {.discriminator = "type"})
          .build();
  return *type;
}

}  // namespace vesk::filter
