#include "common/remote/schema_records.hpp"

#include "handler/header.hpp"
#include "handler/model.hpp"
#include "record/dynamic_record.hpp"
#include "record/title.hpp"

#include <utility>

namespace vesk::common::remote {
namespace {

using record::Type;

// A member that, when present and not null, must be an object.
const json::Object* object_member(const json::Object& schema, std::string_view key) {
  const json::Value* value = schema.if_contains(key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_object()) throw ToolSchemaError("schema member \"" + std::string(key) + "\" is not an object");
  return &value->get_object();
}

const json::Object& as_schema(const json::Value& value, std::string_view what) {
  if (!value.is_object()) throw ToolSchemaError(std::string(what) + " is not a schema object");
  return value.get_object();
}

// "properties" of a schema that is made into a record: an object, or nothing.
const json::Object& properties_of(const json::Object& schema) {
  static const json::Object kNone;
  const json::Value* value = schema.if_contains("properties");
  if (value == nullptr) return kNone;
  if (!value->is_object()) throw ToolSchemaError("schema member \"properties\" is not an object");
  return value->get_object();
}

std::set<std::string> required_of(const json::Object& schema) {
  std::set<std::string> names;
  const json::Value* value = schema.if_contains("required");
  if (value == nullptr) return names;
  if (!value->is_array()) throw ToolSchemaError("schema member \"required\" is not a list");
  for (const auto& item : value->get_array()) {
    if (item.is_string()) names.emplace(item.get_string());
  }
  return names;
}

// The "items" schema of an array: empty when absent or null.
json::Object items_of(const json::Object& schema) {
  const json::Object* items = object_member(schema, "items");
  return items != nullptr ? *items : json::Object();
}

bool is_text(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_string() == text;
}

Type type_for_name(const std::optional<std::string>& name) {
  if (!name) return Type::str();
  if (*name == "string") return Type::str();
  if (*name == "integer") return Type::integer();
  if (*name == "number") return Type::number();
  if (*name == "boolean") return Type::boolean();
  if (*name == "object") return Type::map(Type::str(), Type::any());
  if (*name == "null") return Type::null();
  return Type::str();
}

bool is_given(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return value.get_bool();
    case boost::json::kind::int64:
      return value.get_int64() != 0;
    case boost::json::kind::uint64:
      return value.get_uint64() != 0;
    case boost::json::kind::double_:
      return value.get_double() != 0.0;
    case boost::json::kind::string:
      return !value.get_string().empty();
    case boost::json::kind::array:
      return !value.get_array().empty();
    case boost::json::kind::object:
      return !value.get_object().empty();
  }
  return false;
}

json::Array remove_none_items(const json::Array& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (item.is_object()) {
      json::Object cleaned = remove_none_values(item.get_object());
      if (!cleaned.empty()) out.emplace_back(std::move(cleaned));
    } else {
      out.push_back(item);
    }
  }
  return out;
}

}  // namespace

std::vector<handler::Param> create_function_parameters(const std::string& tool_name,
                                                       const json::Object& input_schema) {
  std::vector<handler::Param> parameters;
  parameters.push_back(handler::Param{
      std::string(kHttpHeadersParam), Type::record(handler::ExposedDefaultHeaders::record_type().shared_from_this()),
      std::nullopt});
  const json::Object* properties = object_member(input_schema, "properties");
  if (properties != nullptr && !properties->empty()) {
    parameters.push_back(handler::Param{
        std::string(kRequestParam),
        Type::record(create_record_from_schema(record::title_case(tool_name) + "Request", input_schema, true)),
        std::nullopt});
  }
  return parameters;
}

record::RecordTypePtr create_record_from_schema(const std::string& schema_name, const json::Object& json_schema,
                                                bool is_top_level) {
  const json::Object& properties = properties_of(json_schema);
  const std::set<std::string> required = required_of(json_schema);
  record::RecordBuilder builder(schema_name);
  if (is_top_level) builder.base(handler::BaseRequestModel::record_type().shared_from_this());
  for (const auto& [name, schema] : properties) {
    const std::string prop_name(name);
    if (is_top_level && handler::BaseRequestModel::record_type().field(prop_name) != nullptr) continue;
    builder.field(create_field_definition(prop_name, as_schema(schema, "property \"" + prop_name + "\""), required,
                                          schema_name));
  }
  return builder.build();
}

record::FieldSpec create_field_definition(const std::string& prop_name, const json::Object& prop_schema,
                                          const std::set<std::string>& required_fields,
                                          const std::string& schema_name) {
  Type type = get_field_type(prop_schema, prop_name, schema_name);
  record::FieldOptions options;
  if (const json::Value* description = prop_schema.if_contains("description");
      description != nullptr && description->is_string()) {
    options.description = std::string(description->get_string());
  }
  if (!required_fields.contains(prop_name)) {
    type = Type::optional(std::move(type));
    const json::Value* given = prop_schema.if_contains("default");
    options.default_value = given != nullptr ? *given : json::Value(nullptr);
  }
  return record::FieldSpec(prop_name, std::move(type), std::move(options));
}

record::Type get_field_type(const json::Object& prop_schema, const std::string& prop_name,
                            const std::string& schema_name) {
  const json::Value* type = prop_schema.if_contains("type");
  if (prop_schema.contains("properties") && (type == nullptr || type->is_null() || is_text(type, "object"))) {
    return Type::record(
        create_record_from_schema(schema_name + "_" + record::title_case(prop_name), prop_schema, false));
  }
  if (is_text(type, "array")) {
    const json::Object items = items_of(prop_schema);
    if (is_text(items.if_contains("type"), "object") && items.contains("properties")) {
      return Type::list(Type::record(
          create_record_from_schema(schema_name + "_" + record::title_case(prop_name) + "Item", items, false)));
    }
    return Type::list(json_schema_to_field_type(items));
  }
  return json_schema_to_field_type(prop_schema);
}

record::Type json_schema_to_field_type(const json::Object& prop_schema) {
  for (const std::string_view key : {"oneOf", "anyOf"}) {
    if (const json::Value* alternatives = prop_schema.if_contains(key)) {
      if (!alternatives->is_array()) throw ToolSchemaError("schema member \"" + std::string(key) + "\" is not a list");
      return create_union_from_schemas(alternatives->get_array());
    }
  }
  const std::optional<std::string> name = normalize_schema_type(prop_schema);
  if (name == "array") return handle_array_type(prop_schema);
  return type_for_name(name);
}

std::optional<std::string> normalize_schema_type(const json::Object& prop_schema) {
  const json::Value* type = prop_schema.if_contains("type");
  if (type == nullptr) return std::nullopt;
  auto name_of = [](const json::Value& value) -> std::optional<std::string> {
    if (value.is_object()) throw ToolSchemaError("schema member \"type\" is an object");
    if (value.is_string() && !value.get_string().empty()) return std::string(value.get_string());
    return std::nullopt;
  };
  if (type->is_array()) {
    for (const auto& member : type->get_array()) {
      if (is_text(&member, "null")) continue;
      return name_of(member);
    }
    return std::nullopt;
  }
  return name_of(*type);
}

record::Type handle_array_type(const json::Object& prop_schema) {
  const json::Object items = items_of(prop_schema);
  if (items.empty()) return Type::list(Type::str());
  return Type::list(json_schema_to_field_type(items));
}

record::Type create_union_from_schemas(const json::Array& schemas) {
  if (schemas.empty()) throw ToolSchemaError("a union of no schemas has no type");
  std::vector<Type> members;
  members.reserve(schemas.size());
  for (const auto& schema : schemas) members.push_back(json_schema_to_field_type(as_schema(schema, "a union member")));
  return Type::union_of(std::move(members));
}

json::Object extract_tool_arguments(const std::vector<handler::Param>& parameters, const handler::RouteArgs& args) {
  json::Object tool_args;
  for (const handler::Param& param : parameters) {
    if (param.name != kRequestParam) continue;
    const handler::ArgValue* arg = args.find(kRequestParam);
    if (arg == nullptr) continue;
    if (const record::DynamicRecord* request = arg->dynamic_record()) {
      tool_args = request->values();
      if (request->type().derives_from(handler::BaseRequestModel::record_type())) {
        for (const auto& field : handler::BaseRequestModel::record_type().fields()) {
          tool_args.stable_erase(field.name());
        }
      }
    } else if (const json::Value* value = arg->json(); value != nullptr && is_given(*value)) {
      if (value->is_object()) {
        tool_args = value->get_object();
      } else {
        tool_args = json::Object{{std::string(kRequestParam), *value}};
      }
    }
  }
  return tool_args;
}

json::Object remove_none_values(const json::Object& tool_args) {
  json::Object out;
  for (const auto& [key, value] : tool_args) {
    if (value.is_null()) continue;
    if (value.is_object()) {
      json::Object cleaned = remove_none_values(value.get_object());
      if (!cleaned.empty()) out[key] = std::move(cleaned);
    } else if (value.is_array()) {
      out[key] = remove_none_items(value.get_array());
    } else {
      out[key] = value;
    }
  }
  return out;
}

}  // namespace vesk::common::remote
