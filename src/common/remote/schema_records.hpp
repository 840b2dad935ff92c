#pragma once
// A remote tool describes its input as a JSON Schema object; these functions
// turn it into a request record type made at run time, so the tool's route is
// validated and described by the same record machinery as every other route,
// and turn a validated request back into the plain argument map the remote
// tool receives.
//
// Only "type", "oneOf", "anyOf", "items", "properties", "required", "default"
// and "description" have an effect; every other keyword ("enum", "format",
// "$ref", bounds ...) is ignored and checks nothing.

#include "handler/param_names.hpp"
#include "handler/route_handler.hpp"
#include "json/json.hpp"
#include "record/field.hpp"
#include "record/record_type.hpp"
#include "record/type.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common::remote {

// A schema member of a kind no record can be made from ("properties" that is
// not an object, "items" given as a list, "type" given as an object, an empty
// "oneOf" ...).
class ToolSchemaError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The names of the two parameters of every tool route: those of every route.
using handler::kHttpHeadersParam;
using handler::kRequestParam;

// The route parameters of a tool: `http_headers` (the caller's headers), then,
// when the input schema has a non-empty "properties" object, `request` of the
// record type title_case(tool_name) + "Request". Neither has a default.
[[nodiscard]] std::vector<handler::Param> create_function_parameters(const std::string& tool_name,
                                                                     const json::Object& input_schema);

// A record type with one field per property, in order. The top-level record
// derives from BaseRequestModel (so the caller may trim the answer); nested
// ones are plain. A top-level property named like a BaseRequestModel field is
// left out: those names never reach the tool.
[[nodiscard]] record::RecordTypePtr create_record_from_schema(const std::string& schema_name,
                                                              const json::Object& json_schema,
                                                              bool is_top_level = true);

// One field: required ones have the property's type and no default; the others
// accept null too and default to the schema's "default" (null without one).
[[nodiscard]] record::FieldSpec create_field_definition(const std::string& prop_name, const json::Object& prop_schema,
                                                        const std::set<std::string>& required_fields,
                                                        const std::string& schema_name);

// A property's own object schema becomes a nested record named
// schema_name + "_" + title_case(prop_name); an array property whose items are
// an object schema with properties becomes a list of the record
// schema_name + "_" + title_case(prop_name) + "Item"; anything else as below.
[[nodiscard]] record::Type get_field_type(const json::Object& prop_schema, const std::string& prop_name,
                                          const std::string& schema_name);

// "oneOf", then "anyOf", become unions; "array" a list; "string" text,
// "integer", "number", "boolean", "object" a map, "null" none; no type or an
// unknown one text. Never a record.
[[nodiscard]] record::Type json_schema_to_field_type(const json::Object& prop_schema);

// The schema's type name: a list of names gives its first that is not
// "null"; absent, null, "", [] or a name that is not text give none.
[[nodiscard]] std::optional<std::string> normalize_schema_type(const json::Object& prop_schema);

// A list of the items' type; without items (or with empty ones) a list of text.
[[nodiscard]] record::Type handle_array_type(const json::Object& prop_schema);

// The union of the schemas' types without repeats (first place kept); one
// remaining type is that type.
[[nodiscard]] record::Type create_union_from_schemas(const json::Array& schemas);

// The tool's arguments from one route call: the `request` argument's fields
// (without response_fields / response_filters when it is a request record), a
// map given as it is, or {"request": value} for any other non-empty value.
// Nothing else, the headers included, becomes an argument.
[[nodiscard]] json::Object extract_tool_arguments(const std::vector<handler::Param>& parameters,
                                                  const handler::RouteArgs& args);

// A copy without null members at any depth of objects; objects left empty are
// dropped; list items that are objects are cleaned (and dropped when empty),
// other items, null ones included, stay.
[[nodiscard]] json::Object remove_none_values(const json::Object& tool_args);

}  // namespace vesk::common::remote
