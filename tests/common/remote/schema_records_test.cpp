// A tool's JSON Schema as a request record: the field types it gives, the
// schema keywords it ignores, how validated requests become tool arguments.

#include "common/remote/schema_records.hpp"

#include "handler/header.hpp"
#include "handler/model.hpp"
#include "record/dynamic_record.hpp"
#include "record/errors.hpp"
#include "record/schema.hpp"
#include "record/validate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::common::remote {
namespace {

json::Object object_of(const std::string& text) { return json::parse(text).as_object(); }

// The record made for a tool whose only property "p" has `schema`.
record::RecordTypePtr record_for(const std::string& schema, bool required) {
  json::Object input{{"properties", json::Object{{"p", json::parse(schema)}}}};
  if (required) input["required"] = json::Array{"p"};
  return create_record_from_schema("Req", input);
}

TEST(SchemaRecordsTest, PropertySchemasGiveTheseFieldTypes) {
  struct Case {
    const char* schema;
    bool required;
    const char* type;
  };
  const Case kCases[] = {
      {R"({"type": "string"})", true, "str"},
      {R"({"type": "string"})", false, "Optional[str]"},
      {R"({"type": "integer"})", true, "int"},
      {R"({"type": "number"})", true, "float"},
      {R"({"type": "boolean"})", true, "bool"},
      {R"({"type": "object"})", true, "dict[str, Any]"},
      {R"({"type": "null"})", true, "None"},
      {R"({"type": "null"})", false, "None"},
      // A null in a list of types does not by itself admit null.
      {R"({"type": ["string", "null"]})", true, "str"},
      {R"({"type": ["null", "integer"]})", true, "int"},
      {R"({"type": ["null"]})", true, "str"},
      {R"({"type": []})", true, "str"},
      {R"({"type": ""})", true, "str"},
      {R"({})", true, "str"},
      {R"({"type": "date"})", true, "str"},
      // Keywords outside the handled few check nothing.
      {R"({"type": "string", "enum": ["a", "b"], "format": "email", "maxLength": 2})", true, "str"},
      {R"({"oneOf": [{"type": "string"}, {"type": "integer"}, {"type": "string", "format": "date"}]})", true,
       "Union[str, int]"},
      {R"({"oneOf": [{"type": "string"}, {"type": "string", "format": "date"}]})", true, "str"},
      {R"({"oneOf": [{"type": "string"}, {"type": "integer"}]})", false, "Union[str, int, None]"},
      {R"({"oneOf": [{"type": "boolean"}], "anyOf": [{"type": "integer"}]})", true, "bool"},
      {R"({"type": "integer", "anyOf": [{"type": "string"}, {"type": "boolean"}]})", true, "Union[str, bool]"},
      {R"({"oneOf": [{"type": "object", "properties": {"a": {}}}, {"type": "null"}]})", true,
       "Optional[dict[str, Any]]"},
      {R"({"anyOf": [{"type": "array", "items": {"type": "integer"}}, {"type": "array"}]})", true,
       "Union[list[int], list[str]]"},
      // "array" and object properties win over a union.
      {R"({"type": "array", "oneOf": [{"type": "integer"}]})", true, "list[str]"},
      {R"({"type": "array"})", true, "list[str]"},
      {R"({"type": "array", "items": {}})", true, "list[str]"},
      {R"({"type": "array", "items": {"type": "integer"}})", true, "list[int]"},
      {R"({"type": "array", "items": {"properties": {"x": {}}}})", true, "list[str]"},
      {R"({"type": "array", "items": {"type": ["number", "null"]}})", false, "Optional[list[float]]"},
      {R"({"type": "array", "items": {"type": "array", "items": {"type": "object", "properties": {"x": {}}}}})",
       true, "list[list[dict[str, Any]]]"},
      {R"({"type": ["object", "null"], "properties": {"x": {}}})", true, "dict[str, Any]"},
      {R"({"properties": {"x": {}}, "oneOf": [{"type": "integer"}]})", true, "Req_P"},
      {R"({"type": "object", "properties": {}})", true, "Req_P"},
      {R"({"type": null, "properties": {"x": {}}})", false, "Optional[Req_P]"},
      {R"({"type": "array", "items": {"type": "object", "properties": {"x": {}}}})", true, "list[Req_PItem]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.schema) + (c.required ? " required" : " optional"));
    const record::RecordTypePtr type = record_for(c.schema, c.required);
    const record::FieldSpec* field = type->field("p");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->type().display_name(), c.type);
    EXPECT_EQ(field->required(), c.required);
  }
}

TEST(SchemaRecordsTest, SchemasNoRecordCanBeMadeOfAreRefused) {
  const char* const kCases[] = {
      R"({"properties": ["p"]})",
      R"({"properties": {"p": "string"}})",
      R"({"properties": {"p": {"type": {"name": "string"}}}})",
      R"({"properties": {"p": {"type": "array", "items": [{"type": "string"}]}}})",
      R"({"properties": {"p": {"oneOf": []}}})",
      R"({"properties": {"p": {"anyOf": {"type": "string"}}}})",
      R"({"properties": {"p": {"oneOf": ["string"]}}})",
      R"({"properties": {"p": {}}, "required": "p"})",
      R"({"properties": {"p": {"properties": {"q": 1}}}})",
  };
  for (const char* schema : kCases) {
    SCOPED_TRACE(schema);
    EXPECT_THROW((void)create_record_from_schema("Req", object_of(schema)), ToolSchemaError);
  }
}

TEST(SchemaRecordsTest, NestedRecordsAreNamedAfterTheToolAndTheirPath) {
  const json::Object schema = object_of(R"({
    "properties": {
      "repo_owner": {"type": "object", "properties": {"login": {"type": "string"}, "meta": {"properties": {}}}},
      "labels": {"type": "array", "items": {"type": "object", "properties": {"name": {"type": "string"}}}},
      "title": {"type": "string"}
    },
    "required": ["title"]
  })");
  const auto parameters = create_function_parameters("GITHUB__CREATE_ISSUE", schema);
  ASSERT_EQ(parameters.size(), 2U);
  EXPECT_EQ(parameters[0].name, "http_headers");
  EXPECT_EQ(&parameters[0].type->record(), &handler::ExposedDefaultHeaders::record_type());
  EXPECT_FALSE(parameters[0].default_value);
  EXPECT_EQ(parameters[1].name, "request");
  EXPECT_FALSE(parameters[1].default_value);

  const record::RecordType& request = parameters[1].type->record();
  EXPECT_EQ(request.name(), "Github__Create_IssueRequest");
  EXPECT_TRUE(request.derives_from(handler::BaseRequestModel::record_type()));
  std::vector<std::string> names;
  for (const auto& field : request.fields()) names.push_back(field.name());
  EXPECT_EQ(names, (std::vector<std::string>{"response_fields", "response_filters", "repo_owner", "labels", "title"}));

  const record::Type owner = request.field("repo_owner")->type().without_null();
  EXPECT_EQ(owner.display_name(), "Github__Create_IssueRequest_Repo_Owner");
  EXPECT_FALSE(owner.record().derives_from(handler::BaseRequestModel::record_type()));
  EXPECT_EQ(owner.record().field("meta")->type().without_null().display_name(),
            "Github__Create_IssueRequest_Repo_Owner_Meta");
  EXPECT_EQ(request.field("labels")->type().display_name(), "Optional[list[Github__Create_IssueRequest_LabelsItem]]");
}

TEST(SchemaRecordsTest, ASchemaWithoutPropertiesGivesOnlyTheHeaders) {
  for (const char* schema : {R"({})", R"({"type": "object", "properties": {}})", R"({"properties": null})"}) {
    SCOPED_TRACE(schema);
    const auto parameters = create_function_parameters("T", object_of(schema));
    ASSERT_EQ(parameters.size(), 1U);
    EXPECT_EQ(parameters[0].name, "http_headers");
  }
}

// The JSON Schema generated back from the record states what the tool's
// schema said about each property.
TEST(SchemaRecordsTest, TheGeneratedSchemaFollowsTheToolSchema) {
  const auto type = create_record_from_schema("SearchRequest", object_of(R"({
    "properties": {
      "query": {"type": "string", "description": "What to look for"},
      "limit": {"type": "integer", "default": 10},
      "tags": {"type": "array", "items": {"type": "string"}}
    },
    "required": ["query"]
  })"));
  const json::Value schema = record::json_schema(*type);
  const json::Object& properties = schema.at("properties").as_object();
  EXPECT_EQ(properties.at("query"),
            json::parse(R"({"description": "What to look for", "title": "Query", "type": "string"})"));
  EXPECT_EQ(properties.at("limit"),
            json::parse(R"({"anyOf": [{"type": "integer"}, {"type": "null"}], "default": 10, "title": "Limit"})"));
  EXPECT_EQ(properties.at("tags"),
            json::parse(R"({"anyOf": [{"items": {"type": "string"}, "type": "array"}, {"type": "null"}],
                            "default": null, "title": "Tags"})"));
  EXPECT_EQ(schema.at("required"), json::parse(R"(["query"])"));
  EXPECT_TRUE(properties.contains("response_fields"));
}

TEST(SchemaRecordsTest, ValidationFollowsTheFieldTypes) {
  const auto type = create_record_from_schema("Req", object_of(R"({
    "properties": {
      "name": {"type": ["string", "null"]},
      "mode": {"type": "string", "enum": ["fast", "slow"]},
      "count": {"type": "integer", "default": 10},
      "owner": {"type": "object", "properties": {"id": {"type": "integer"}}, "required": ["id"]}
    },
    "required": ["name"]
  })"));
  struct Case {
    const char* body;
    bool valid;
  };
  const Case kCases[] = {
      {R"({"name": "a"})", true},
      {R"({"name": null})", false},
      {R"({})", false},
      {R"({"name": "a", "mode": "anything"})", true},
      {R"({"name": "a", "count": "many"})", false},
      {R"({"name": "a", "owner": {"id": 3}})", true},
      {R"({"name": "a", "owner": {}})", false},
      {R"({"name": "a", "owner": null})", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(record::conforms(record::Type::record(type), json::parse(c.body)), c.valid);
  }
}

handler::RouteArgs request_args(const record::RecordTypePtr& type, const char* body) {
  handler::RouteArgs args;
  args.add("http_headers", handler::ArgValue::object(handler::ExposedDefaultHeaders{}));
  args.add("request", handler::ArgValue(record::validate(*type, json::parse(body))));
  return args;
}

TEST(SchemaRecordsTest, ARequestBecomesTheToolArguments) {
  const json::Object schema = object_of(R"({
    "properties": {
      "q": {"type": "string"},
      "limit": {"type": "integer", "default": 10},
      "page": {"type": "integer"},
      "response_fields": {"type": "integer"},
      "filter": {"type": "object", "properties": {"lang": {"type": "string"}, "since": {"type": "string"}}}
    },
    "required": ["q"]
  })");
  const auto parameters = create_function_parameters("SEARCH", schema);
  const auto type = parameters[1].type->record_ptr();
  // The tool's own response_fields property gives way to the answer filter.
  EXPECT_EQ(type->field("response_fields")->type().display_name(), "Optional[list[str]]");

  struct Case {
    const char* body;
    const char* arguments;
  };
  const Case kCases[] = {
      {R"({"q": "x"})", R"({"q": "x", "limit": 10})"},
      {R"({"q": "x", "page": null, "limit": 3})", R"({"q": "x", "limit": 3})"},
      {R"({"q": "x", "response_fields": ["a"], "response_filters": []})", R"({"q": "x", "limit": 10})"},
      {R"({"q": "x", "filter": {"lang": "en"}})", R"({"q": "x", "limit": 10, "filter": {"lang": "en"}})"},
      {R"({"q": "x", "filter": {}})", R"({"q": "x", "limit": 10})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const json::Object arguments = remove_none_values(extract_tool_arguments(parameters, request_args(type, c.body)));
    EXPECT_EQ(json::Value(arguments), json::parse(c.arguments));
  }
}

TEST(SchemaRecordsTest, PlainRequestValuesBecomeArgumentsToo) {
  const std::vector<handler::Param> parameters = {{"http_headers", std::nullopt, std::nullopt},
                                                  {"request", std::nullopt, std::nullopt}};
  struct Case {
    const char* value;
    const char* arguments;
  };
  const Case kCases[] = {
      {R"({"a": 1, "b": null})", R"({"a": 1, "b": null})"},
      {R"("text")", R"({"request": "text"})"},
      {R"({})", R"({})"},
      {R"("")", R"({})"},
      {R"(0)", R"({})"},
      {R"(false)", R"({})"},
      {R"([])", R"({})"},
      {R"([1])", R"({"request": [1]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    handler::RouteArgs args;
    args.add("http_headers", handler::ArgValue(json::parse(R"({"x_api_key": "k"})")));
    args.add("request", handler::ArgValue(json::parse(c.value)));
    EXPECT_EQ(json::Value(extract_tool_arguments(parameters, args)), json::parse(c.arguments));
  }
  // Without a request parameter nothing is taken, whatever the call carries.
  handler::RouteArgs args;
  args.add("request", handler::ArgValue(json::parse(R"({"a": 1})")));
  EXPECT_TRUE(extract_tool_arguments({parameters[0]}, args).empty());
}

TEST(SchemaRecordsTest, NullValuesAreRemovedAtEveryDepth) {
  const json::Object input = object_of(R"({
    "a": null, "b": {"c": null}, "d": [null, {"e": null}, {"f": 1}, []], "g": [], "h": 0, "i": "",
    "j": {"k": {"l": null}, "m": [{"n": null, "o": 2}]}
  })");
  EXPECT_EQ(json::Value(remove_none_values(input)),
            json::parse(R"({"d": [null, {"f": 1}, []], "g": [], "h": 0, "i": "", "j": {"m": [{"o": 2}]}})"));
}

}  // namespace
}  // namespace vesk::common::remote
