#pragma once
// Describing a route function in JSON Schema terms: one schema per parameter, one for the
// request body, one for the answer. Works on declarations only (the route's descriptors
// and the documents records produce); never calls a route, keeps no state, so one
// instance serves every thread.
//
// "{"type": "any"}" is this system's marker for a type nothing is known about; it is not
// a JSON Schema type name and is written as such on purpose.

#include "handler/route_handler.hpp"
#include "json/json.hpp"
#include "record/type.hpp"

#include <optional>
#include <string_view>

namespace vesk::handler {

class SchemaExtractor {
 public:
  virtual ~SchemaExtractor() = default;

  [[nodiscard]] virtual json::Object get_type_schema(const record::Type& type) const = 0;
  // JSON Schema keywords to merge into a parameter's entry.
  [[nodiscard]] virtual json::Object get_param_constraints(const Param& param) const = 0;
  // Parameter name -> {"name", "required", "schema", ...constraints}, in declaration order.
  [[nodiscard]] virtual json::Object get_route_parameters(const RouteHandler& handler) const = 0;
  // The schema of the parameter named "request" when it is a record; none otherwise.
  [[nodiscard]] virtual std::optional<json::Object> get_request_body(const RouteHandler& handler) const = 0;
  [[nodiscard]] virtual json::Object get_response_schema(const RouteHandler& handler) const = 0;
};

// The rules every plugin handler shares. A derived extractor may replace get_type_schema
// (handling more kinds before falling back here) and get_param_constraints; every
// operation reaches those two through the object, so a replacement applies everywhere.
class BaseSchemaExtractor : public SchemaExtractor {
 public:
  // First rule that applies:
  //  1. record: the record's own document, with types added to its references;
  //  2. plain data class: {"type": "object", "properties": {field: schema, ...}};
  //  3. list: {"type": "array", "items": schema of the item type, or of Any};
  //  4. Optional[X] (exactly X and null, null second): the schema of X;
  //  5. str, int, float, bool, bare map: their JSON type; everything else {"type": "any"}.
  [[nodiscard]] json::Object get_type_schema(const record::Type& type) const override;
  // Gives every "$ref" without a "type" one, in place, at any depth: "string" when it
  // points at an enumeration of `root_schema` (or of `schema` itself), "object" otherwise.
  // Existing "type" members are never changed, nothing is removed.
  virtual void add_types_to_refs(json::Value& schema, const json::Value* root_schema = nullptr) const;
  // Whether `ref_path` ("#/$defs/Name") leads, inside `schema`, to an object with "enum".
  [[nodiscard]] static bool is_enum_ref(const json::Value& schema, std::string_view ref_path);
  [[nodiscard]] json::Object get_param_constraints(const Param& param) const override;
  [[nodiscard]] json::Object get_route_parameters(const RouteHandler& handler) const override;
  [[nodiscard]] std::optional<json::Object> get_request_body(const RouteHandler& handler) const override;
  // A declared (data, meta) pair gives {"type": "object", "properties": {"data": ..., "meta": ...}},
  // the shape of the answer envelope; any other type its own schema.
  [[nodiscard]] json::Object get_response_schema(const RouteHandler& handler) const override;
};

}  // namespace vesk::handler
