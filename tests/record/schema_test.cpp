#include "ordered_json.hpp"
#include "record/errors.hpp"
#include "record/schema.hpp"
#include "record/typed_record.hpp"
#include "sample_records.hpp"

#include <gtest/gtest.h>

namespace vesk::record {
namespace {

using samples::Envelope;
using samples::FieldFilter;
using samples::Owner;
using samples::Page;
using samples::SearchRequest;
using testing::ordered;

// The whole document of a request with a base, bounds, a nested record, an enumeration,
// a map and a list of discriminated filters. Keys are alphabetical except the field order
// under "properties"; examples keep their member order; descriptions keep their empty line.
constexpr const char* kSearchRequestSchema = R"json(
{
  "$defs": {
    "FieldFilter": {
      "description": "Root model for all filter types.",
      "discriminator": {"mapping": {"number": "#/$defs/NumberFilter", "string": "#/$defs/StringFilter", "string_list": "#/$defs/StringListFilter"}, "propertyName": "type"},
      "oneOf": [{"$ref": "#/$defs/StringFilter"}, {"$ref": "#/$defs/StringListFilter"}, {"$ref": "#/$defs/NumberFilter"}],
      "title": "FieldFilter"
    },
    "NumberFilter": {
      "description": "Filter items by a number.",
      "properties": {
        "field_name": {"description": "Name of the field (case-sensitive).", "title": "Field Name", "type": "string"},
        "root": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "Optional root path to array.", "title": "Root"},
        "type": {"const": "number", "default": "number", "title": "Type", "type": "string"},
        "value": {"description": "Value to filter by", "title": "Value", "type": "number"}
      },
      "required": ["field_name", "value"],
      "title": "NumberFilter",
      "type": "object"
    },
    "Owner": {
      "properties": {
        "login": {"minLength": 1, "title": "Login", "type": "string"},
        "id": {"anyOf": [{"type": "integer"}, {"type": "null"}], "default": null, "title": "Id"}
      },
      "required": ["login"],
      "title": "Owner",
      "type": "object"
    },
    "Priority": {
      "enum": ["low", "high"],
      "title": "Priority",
      "type": "string"
    },
    "StringFilter": {
      "description": "Filter items by string value.",
      "properties": {
        "field_name": {"description": "Name of the field (case-sensitive).", "title": "Field Name", "type": "string"},
        "root": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "Optional root path to array.", "title": "Root"},
        "type": {"const": "string", "default": "string", "title": "Type", "type": "string"},
        "value": {"description": "Value to filter by", "title": "Value", "type": "string"},
        "ignore_case": {"anyOf": [{"type": "boolean"}, {"type": "null"}], "default": true, "description": "Ignore case when filtering", "title": "Ignore Case"}
      },
      "required": ["field_name", "value"],
      "title": "StringFilter",
      "type": "object"
    },
    "StringListFilter": {
      "description": "Filter items by a list of string values.",
      "properties": {
        "field_name": {"description": "Name of the field (case-sensitive).", "title": "Field Name", "type": "string"},
        "root": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": null, "description": "Optional root path to array.", "title": "Root"},
        "type": {"const": "string_list", "default": "string_list", "title": "Type", "type": "string"},
        "values": {"description": "List of values to filter by", "items": {"type": "string"}, "title": "Values", "type": "array"},
        "ignore_case": {"anyOf": [{"type": "boolean"}, {"type": "null"}], "default": true, "description": "Ignore case when filtering", "title": "Ignore Case"}
      },
      "required": ["field_name"],
      "title": "StringListFilter",
      "type": "object"
    }
  },
  "description": "Search request.",
  "properties": {
    "response_fields": {"anyOf": [{"items": {"type": "string"}, "type": "array"}, {"type": "null"}], "default": null, "description": "Paths to keep.\n\n**How to use:**", "examples": [["id", "name"], ["user.name"]], "title": "Response Fields"},
    "response_filters": {"anyOf": [{"items": {"$ref": "#/$defs/FieldFilter"}, "type": "array"}, {"type": "null"}], "default": null, "description": "Filters to apply.", "examples": [[{"type": "string_list", "field_name": "status", "values": ["open"]}]], "title": "Response Filters"},
    "query": {"description": "Search text.", "maxLength": 20, "minLength": 1, "title": "Query", "type": "string"},
    "page_size": {"anyOf": [{"maximum": 100, "minimum": 1, "type": "integer"}, {"type": "null"}], "default": 30, "title": "Page Size"},
    "labels": {"items": {"type": "string"}, "maxItems": 3, "title": "Labels", "type": "array"},
    "owner": {"$ref": "#/$defs/Owner"},
    "priority": {"anyOf": [{"$ref": "#/$defs/Priority"}, {"type": "null"}], "default": null},
    "weights": {"additionalProperties": {"type": "number"}, "default": {}, "title": "Weights", "type": "object"},
    "threshold": {"default": 0.5, "exclusiveMaximum": 1, "exclusiveMinimum": 0, "title": "Threshold", "type": "number"},
    "archived": {"default": false, "title": "Archived", "type": "boolean"}
  },
  "required": ["query", "owner"],
  "title": "SearchRequest",
  "type": "object"
}
)json";

TEST(SchemaTest, NestedRequestDocumentIsPinned) {
  EXPECT_EQ(ordered(json_schema<SearchRequest>()), ordered(kSearchRequestSchema));
}

TEST(SchemaTest, RootRecordDocumentIsItsUnionWithTitleAndDefinitions) {
  const json::Value document = json_schema<FieldFilter>();
  const auto& object = document.as_object();
  std::vector<std::string> keys;
  for (const auto& item : object) keys.emplace_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"$defs", "description", "discriminator", "oneOf", "title"}));
  EXPECT_EQ(object.at("title"), json::Value("FieldFilter"));
  EXPECT_EQ(object.at("$defs").as_object().size(), 3u);
}

TEST(SchemaTest, TypeSchemasOfEveryKind) {
  struct Case {
    const char* name;
    Type type;
    const char* schema;
  };
  const Case kCases[] = {
      {"file", Type::input_file(), R"({"format":"binary","type":"string"})"},
      {"bytes", Type::bytes(), R"({"format":"binary","type":"string"})"},
      {"any", Type::any(), R"({})"},
      {"bare list", Type::list(), R"({"items":{},"type":"array"})"},
      {"bare map", Type::map(), R"({"type":"object"})"},
      {"map to anything", Type::map(Type::str(), Type::any()), R"({"additionalProperties":true,"type":"object"})"},
      {"tuple", Type::tuple({Type::integer(), Type::str()}),
       R"({"maxItems":2,"minItems":2,"prefixItems":[{"type":"integer"},{"type":"string"}],"type":"array"})"},
      {"union", Type::union_of({Type::integer(), Type::str(), Type::null()}),
       R"({"anyOf":[{"type":"integer"},{"type":"string"},{"type":"null"}]})"},
      {"literals", Type::literal({"a", "b"}), R"({"enum":["a","b"],"type":"string"})"},
      {"data class", type_of<Page>(),
       R"({"$defs":{"Page":{"description":"The pagination meta entity.","properties":{
             "page":{"title":"Page","type":"integer"},"limit":{"title":"Limit","type":"integer"},
             "total":{"title":"Total","type":"integer"}},"required":["page","limit","total"],
           "title":"Page","type":"object"}},"$ref":"#/$defs/Page"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ordered(json_schema(c.type)), ordered(c.schema));
  }
}

TEST(SchemaTest, DefinitionNamesAreSanitisedAndKeptApart) {
  const auto first = RecordBuilder("Item").field("a", Type::str()).build();
  const auto second = RecordBuilder("Item").field("b", Type::str()).build();
  const auto holder = RecordBuilder("Holder")
                          .field("one", Type::record(first))
                          .field("two", Type::record(second))
                          .field("page", type_of<Envelope<std::vector<Owner>, Page>>())
                          .build();
  const json::Value document = json_schema(*holder);
  const auto& defs = document.at("$defs").as_object();
  EXPECT_TRUE(defs.contains("Item"));
  EXPECT_TRUE(defs.contains("Item__2"));
  EXPECT_EQ(document.at("properties").at("two"), json::Value(json::Object{{"$ref", "#/$defs/Item__2"}}));
  ASSERT_TRUE(defs.contains("Envelope_list_Owner___Page_"));
  EXPECT_EQ(defs.at("Envelope_list_Owner___Page_").at("title"), json::Value("Envelope[list[Owner], Page]"));
}

TEST(SchemaTest, ClassesWithoutJsonFormHaveNoSchema) {
  const auto type = RecordBuilder("Call").field("request", Type::opaque("Request")).build();
  EXPECT_THROW((void)json_schema(*type), SchemaError);
}

}  // namespace
}  // namespace vesk::record
