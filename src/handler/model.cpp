#include "handler/model.hpp"

#include "record/typed_record.hpp"

namespace vesk::handler {
namespace {

json::Value parse_example(const char* text) { return json::parse(text); }

}  // namespace

const record::RecordType& BaseRequestModel::record_type() {
  static const auto type =
      record::Record<BaseRequestModel>("BaseRequestModel")
          .description("Base model for all requests that enables response field filtering.")
          .field(&BaseRequestModel::response_fields, "response_fields",
                 {.default_value = nullptr,
                  .description =
                      "List of dot-notation field paths to include in the response. This is a post-processing "
                      "filter that does not alter the data request nor the 3rd party response data.\n"
                      "\n"
                      "**How to use:**\n"
                      "Specify field paths using dot notation to include only those fields in the response. "
                      "Supports nested fields (e.g., 'user.name', 'payload.headers'). When filtering lists, each "
                      "item is filtered recursively. If a top-level field is specified without sub-fields, the "
                      "entire value is included. If nested fields are specified, only those nested fields are "
                      "included.",
                  .examples = json::Array{
                      parse_example(R"(["id", "name", "status"])"),
                      parse_example(R"(["id", "user.name", "user.email"])"),
                      parse_example(R"(["payload.headers", "payload.body"])"),
                      parse_example(R"(["items.id", "items.name"])"),
                  }})
          .field(&BaseRequestModel::response_filters, "response_filters",
                 {.default_value = nullptr,
                  .description =
                      "Filters to apply to response items. This is a post-processing filter that does not alter "
                      "the data request nor the 3rd party response data.\n"
                      "\n"
                      "**How to use:**\n"
                      "- `field_name`: The field to filter on. Supports dot notation for nested fields (e.g., "
                      "'creator.age'). When filtering list items, this filters the items themselves. When using "
                      "`root`, this filters elements within the array at the `root` path.\n"
                      "- `root`: Optional path to an array of dictionaries. When set, filters the array elements "
                      "at this path instead of filtering the items themselves. Use dot notation (e.g., "
                      "'payload.headers'). **Important**: The `root` path must target an array of dictionaries "
                      "(the last array before filtering by `field_name` value), and `field_name` should be a "
                      "field within those dictionary elements. In nested array structures, `root` should point "
                      "to the final array of dictionaries that contain the `field_name` field. Otherwise no "
                      "filtering will occur.",
                  .examples = json::Array{
                      parse_example(
                          R"([{"type": "string_list", "field_name": "status", "values": ["open", "in_progress"]}])"),
                      parse_example(
                          R"([{"type": "string_list", "root": "payload.headers", "field_name": "name", "values": ["Content-Type", "Authorization"]}])"),
                      parse_example(
                          R"([{"type": "date_range", "field_name": "created_at", "from_date": "2024-01-01T00:00:00Z", "to_date": "2024-12-31T23:59:59Z"}])"),
                      parse_example(
                          R"([{"type": "string_list", "root": "payload.parts.headers", "field_name": "name", "values": ["Content-Type"]}])"),
                  }})
          .build();
  return *type;
}

}  // namespace vesk::handler
