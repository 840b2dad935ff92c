#include "handler/model.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

namespace vesk::handler {
namespace {

struct ListThingsRequest : BaseRequestModel {
  std::string owner;

  static const record::RecordType& record_type() {
    static const auto type = record::Record<ListThingsRequest>("ListThingsRequest")
                                 .description("List things.")
                                 .base<BaseRequestModel>()
                                 .field(&ListThingsRequest::owner, "owner", {.description = "Owner"})
                                 .build();
    return *type;
  }
};

TEST(BaseRequestModel, DerivedSchemaCarriesBothFieldsFirstWithTheirDocumentation) {
  const json::Value schema = record::json_schema<ListThingsRequest>();
  std::vector<std::string> names;
  for (const auto& p : schema.at("properties").as_object()) names.emplace_back(p.key());
  EXPECT_EQ(names, (std::vector<std::string>{"response_fields", "response_filters", "owner"}));
  EXPECT_EQ(schema.at("required"), json::parse(R"(["owner"])"));

  const json::Value expected_fields = json::parse(R"json({
    "anyOf": [{"items": {"type": "string"}, "type": "array"}, {"type": "null"}],
    "default": null,
    "description": "List of dot-notation field paths to include in the response. This is a post-processing filter that does not alter the data request nor the 3rd party response data.\n\n**How to use:**\nSpecify field paths using dot notation to include only those fields in the response. Supports nested fields (e.g., 'user.name', 'payload.headers'). When filtering lists, each item is filtered recursively. If a top-level field is specified without sub-fields, the entire value is included. If nested fields are specified, only those nested fields are included.",
    "examples": [["id", "name", "status"], ["id", "user.name", "user.email"], ["payload.headers", "payload.body"], ["items.id", "items.name"]],
    "title": "Response Fields"
  })json");
  EXPECT_EQ(schema.at("properties").at("response_fields"), expected_fields);

  const json::Value expected_filters = json::parse(R"json({
    "anyOf": [{"items": {"$ref": "#/$defs/CustomFieldFilter"}, "type": "array"}, {"type": "null"}],
    "default": null,
    "description": "Filters to apply to response items. This is a post-processing filter that does not alter the data request nor the 3rd party response data.\n\n**How to use:**\n- `field_name`: The field to filter on. Supports dot notation for nested fields (e.g., 'creator.age'). When filtering list items, this filters the items themselves. When using `root`, this filters elements within the array at the `root` path.\n- `root`: Optional path to an array of dictionaries. When set, filters the array elements at this path instead of filtering the items themselves. Use dot notation (e.g., 'payload.headers'). **Important**: The `root` path must target an array of dictionaries (the last array before filtering by `field_name` value), and `field_name` should be a field within those dictionary elements. In nested array structures, `root` should point to the final array of dictionaries that contain the `field_name` field. Otherwise no filtering will occur.",
    "examples": [
      [{"type": "string_list", "field_name": "status", "values": ["open", "in_progress"]}],
      [{"type": "string_list", "root": "payload.headers", "field_name": "name", "values": ["Content-Type", "Authorization"]}],
      [{"type": "date_range", "field_name": "created_at", "from_date": "2024-01-01T00:00:00Z", "to_date": "2024-12-31T23:59:59Z"}],
      [{"type": "string_list", "root": "payload.parts.headers", "field_name": "name", "values": ["Content-Type"]}]
    ],
    "title": "Response Filters"
  })json");
  EXPECT_EQ(schema.at("properties").at("response_filters"), expected_filters);
  // Example members keep the order in which they are documented.
  EXPECT_EQ(json::dump(schema.at("properties").at("response_filters").at("examples").at(1)),
            R"([{"type":"string_list","root":"payload.headers","field_name":"name","values":["Content-Type","Authorization"]}])");

  const auto& defs = schema.at("$defs").as_object();
  for (const char* name : {"CustomFieldFilter", "DateRangeFilter", "StringFilter", "StringListFilter", "NumberFilter",
                           "NumberListFilter", "NumberRangeFilter"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
  }
  EXPECT_EQ(record::json_schema<BaseRequestModel>().at("description"),
            "Base model for all requests that enables response field filtering.");
}

TEST(BaseRequestModel, ValidatesBothFields) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::size_t> fields;   // none: the field is none
    std::optional<std::size_t> filters;
  };
  constexpr Case kCases[] = {
      {"neither member", R"({"owner": "o"})", std::nullopt, std::nullopt},
      {"explicit nulls", R"({"owner": "o", "response_fields": null, "response_filters": null})", std::nullopt,
       std::nullopt},
      {"empty lists", R"({"owner": "o", "response_fields": [], "response_filters": []})", 0, 0},
      {"one filter", R"({"owner": "o", "response_fields": ["id"], "response_filters": [{"type": "string_list", "field_name": "status", "values": ["open"]}]})",
       1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto request = record::from_json<ListThingsRequest>(json::parse(c.body));
    EXPECT_EQ(request.response_fields.has_value(), c.fields.has_value());
    if (c.fields) {
      EXPECT_EQ(request.response_fields->size(), *c.fields);
    }
    EXPECT_EQ(request.response_filters.has_value(), c.filters.has_value());
    if (c.filters) {
      EXPECT_EQ(request.response_filters->size(), *c.filters);
    }
  }
}

TEST(BaseRequestModel, RefusesIllFormedSettings) {
  constexpr const char* kBodies[] = {
      R"({"owner": "o", "response_fields": "id"})",
      R"({"owner": "o", "response_fields": [1]})",
      R"({"owner": "o", "response_filters": [{"type": "glob", "field_name": "a"}]})",
      R"({"owner": "o", "response_filters": [{"type": "string", "field_name": "a"}]})",
  };
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    try {
      (void)record::from_json<ListThingsRequest>(json::parse(body));
      ADD_FAILURE() << "accepted";
    } catch (const record::ValidationError& e) {
      EXPECT_EQ(e.status_code(), 422);
    }
  }
}

}  // namespace
}  // namespace vesk::handler
