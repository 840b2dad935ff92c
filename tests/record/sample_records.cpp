#include "sample_records.hpp"

namespace vesk::record::samples {

const EnumSpec<FilterType>& describe_enum(FilterType) {
  static const EnumSpec<FilterType> spec(
      "FilterType",
      {{FilterType::kString, "string"}, {FilterType::kStringList, "string_list"}, {FilterType::kNumber, "number"}},
      "Filter type enum for discriminated union.");
  return spec;
}

const EnumSpec<Priority>& describe_enum(Priority) {
  static const EnumSpec<Priority> spec("Priority", {{Priority::kLow, "low"}, {Priority::kHigh, "high"}});
  return spec;
}

const RecordType& BaseFilter::record_type() {
  static const auto type =
      Record<BaseFilter>("BaseFilter")
          .field(&BaseFilter::field_name, "field_name", {.description = "Name of the field (case-sensitive)."})
          .field(&BaseFilter::root, "root", {.default_value = nullptr, .description = "Optional root path to array."})
          .build();
  return *type;
}

const RecordType& StringFilter::record_type() {
  static const auto type =
      Record<StringFilter>("StringFilter")
          .description("Filter items by string value.")
          .base<BaseFilter>()
          .field(&StringFilter::type, "type", {.default_value = "string", .type = Type::literal({"string"})})
          .field(&StringFilter::value, "value", {.description = "Value to filter by"})
          .field(&StringFilter::ignore_case, "ignore_case",
                 {.default_value = true, .description = "Ignore case when filtering"})
          .build();
  return *type;
}

const RecordType& StringListFilter::record_type() {
  static const auto type =
      Record<StringListFilter>("StringListFilter")
          .description("Filter items by a list of string values.")
          .base<BaseFilter>()
          .field(&StringListFilter::type, "type", {.default_value = "string_list", .type = Type::literal({"string_list"})})
          .field(&StringListFilter::values, "values",
                 {.default_factory = [] { return json::Value(json::Array()); },
                  .description = "List of values to filter by"})
          .field(&StringListFilter::ignore_case, "ignore_case",
                 {.default_value = true, .description = "Ignore case when filtering"})
          .build();
  return *type;
}

const RecordType& NumberFilter::record_type() {
  static const auto type =
      Record<NumberFilter>("NumberFilter")
          .description("Filter items by a number.")
          .base<BaseFilter>()
          .field(&NumberFilter::type, "type", {.default_value = "number", .type = Type::literal({"number"})})
          .field(&NumberFilter::value, "value", {.description = "Value to filter by"})
          .build();
  return *type;
}

const RecordType& FieldFilter::record_type() {
  static const auto type = Record<FieldFilter>("FieldFilter")
                               .description("Root model for all filter types.")
                               .root(&FieldFilter::root, {.discriminator = "type"})
                               .build();
  return *type;
}

const RecordType& BaseRequest::record_type() {
  static const auto type =
      Record<BaseRequest>("BaseRequest")
          .description("Base model for all requests that enables response field filtering.")
          .field(&BaseRequest::response_fields, "response_fields",
                 {.default_value = nullptr,
                  .description = "Paths to keep.\n\n**How to use:**",
                  .examples = json::Array{json::Array{"id", "name"}, json::Array{"user.name"}}})
          .field(&BaseRequest::response_filters, "response_filters",
                 {.default_value = nullptr,
                  .description = "Filters to apply.",
                  .examples = json::Array{json::parse(
                      R"([{"type": "string_list", "field_name": "status", "values": ["open"]}])")}})
          .build();
  return *type;
}

const RecordType& Owner::record_type() {
  static const auto type = Record<Owner>("Owner")
                               .field(&Owner::login, "login", {.min_length = 1})
                               .field(&Owner::id, "id", {.default_value = nullptr})
                               .build();
  return *type;
}

const RecordType& SearchRequest::record_type() {
  static const auto type =
      Record<SearchRequest>("SearchRequest")
          .description("Search request.")
          .base<BaseRequest>()
          .field(&SearchRequest::query, "query", {.description = "Search text.", .min_length = 1, .max_length = 20})
          .field(&SearchRequest::page_size, "page_size", {.default_value = 30, .ge = 1, .le = 100})
          .field(&SearchRequest::labels, "labels",
                 {.default_factory = [] { return json::Value(json::Array()); }, .max_length = 3})
          .field(&SearchRequest::owner, "owner")
          .field(&SearchRequest::priority, "priority", {.default_value = nullptr})
          .field(&SearchRequest::weights, "weights", {.default_value = json::Object()})
          .field(&SearchRequest::threshold, "threshold", {.default_value = 0.5, .gt = 0, .lt = 1})
          .field(&SearchRequest::archived, "archived", {.default_value = false})
          .build();
  return *type;
}

const RecordType& Page::record_type() {
  static const auto type = Record<Page>("Page")
                               .description("The pagination meta entity.")
                               .data_class()
                               .field(&Page::page, "page")
                               .field(&Page::limit, "limit")
                               .field(&Page::total, "total")
                               .build();
  return *type;
}

const GenericRecordType& envelope_generic() {
  static const GenericRecordType generic(
      "Envelope", 2,
      [](RecordBuilder& builder, const std::vector<Type>& args) {
        builder.field("data", args[0]).field("meta", Type::optional(args[1]), {.default_value = nullptr});
      },
      "Answer envelope.");
  return generic;
}

}  // namespace vesk::record::samples
