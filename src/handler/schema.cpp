#include "handler/schema.hpp"

#include "handler/param_names.hpp"
#include "record/record_type.hpp"
#include "record/schema.hpp"

namespace vesk::handler {
namespace {

json::Object any_schema() { return json::Object{{"type", "any"}}; }

void add_type_to_ref(json::Object& schema, const json::Value& root) {
  const json::Value* ref = schema.if_contains("$ref");
  if (ref == nullptr || schema.contains("type")) return;
  const bool enumeration = ref->is_string() && BaseSchemaExtractor::is_enum_ref(root, ref->get_string());
  schema["type"] = enumeration ? "string" : "object";
}

}  // namespace

json::Object BaseSchemaExtractor::get_type_schema(const record::Type& type) const {
  using record::Kind;
  switch (type.kind()) {
    case Kind::kRecord: {
      json::Value document = record::json_schema(type.record());
      add_types_to_refs(document, nullptr);
      return std::move(document.as_object());
    }
    case Kind::kDataClass: {
      json::Object properties;
      for (const auto& field : type.record().fields()) properties[field.name()] = get_type_schema(field.type());
      return json::Object{{"type", "object"}, {"properties", std::move(properties)}};
    }
    case Kind::kList:
      return json::Object{
          {"type", "array"},
          {"items", get_type_schema(type.args().empty() ? record::Type::any() : type.args().front())}};
    case Kind::kUnion:
      if (type.is_optional()) return get_type_schema(type.args().front());
      return any_schema();
    case Kind::kStr: return json::Object{{"type", "string"}};
    case Kind::kInt: return json::Object{{"type", "integer"}};
    case Kind::kFloat: return json::Object{{"type", "number"}};
    case Kind::kBool: return json::Object{{"type", "boolean"}};
    case Kind::kMap:
      if (type.args().empty()) return json::Object{{"type", "object"}};
      return any_schema();
    default: return any_schema();
  }
}

void BaseSchemaExtractor::add_types_to_refs(json::Value& schema, const json::Value* root_schema) const {
  json::Object* object = schema.if_object();
  if (object == nullptr) return;
  const json::Value& root = root_schema != nullptr ? *root_schema : schema;
  add_type_to_ref(*object, root);
  if (json::Value* items = object->if_contains("items"); items != nullptr && items->is_object()) {
    add_type_to_ref(items->get_object(), root);
  }
  for (auto& member : *object) {
    json::Value& value = member.value();
    if (value.is_object()) {
      add_types_to_refs(value, &root);
    } else if (json::Array* array = value.if_array()) {
      for (json::Value& element : *array) {
        if (element.is_object()) add_types_to_refs(element, &root);
      }
    }
  }
}

bool BaseSchemaExtractor::is_enum_ref(const json::Value& schema, std::string_view ref_path) {
  if (ref_path.substr(0, 2) != "#/") return false;
  const std::size_t start = ref_path.find_first_not_of("#/");
  std::string_view rest = start == std::string_view::npos ? std::string_view() : ref_path.substr(start);
  const json::Value* node = &schema;
  while (true) {
    const std::size_t slash = rest.find('/');
    const json::Object* object = node->if_object();
    if (object == nullptr) return false;
    node = object->if_contains(rest.substr(0, slash));
    if (node == nullptr) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const json::Object* target = node->if_object();
  return target != nullptr && target->contains("enum");
}

json::Object BaseSchemaExtractor::get_param_constraints(const Param& /*param*/) const { return {}; }

json::Object BaseSchemaExtractor::get_route_parameters(const RouteHandler& handler) const {
  json::Object parameters;
  for (const Param& param : handler.params()) {
    if (param.name == "self") continue;
    json::Object entry;
    entry["name"] = param.name;
    entry["required"] = !param.default_value.has_value();
    entry["schema"] = get_type_schema(param.type.value_or(record::Type::any()));
    for (auto& constraint : get_param_constraints(param)) entry[constraint.key()] = std::move(constraint.value());
    parameters[param.name] = std::move(entry);
  }
  return parameters;
}

std::optional<json::Object> BaseSchemaExtractor::get_request_body(const RouteHandler& handler) const {
  for (const Param& param : handler.params()) {
    if (param.name == "self" || !param.type || param.name != kRequestParam) continue;
    if (param.type->kind() != record::Kind::kRecord) return std::nullopt;
    return get_type_schema(*param.type);
  }
  return std::nullopt;
}

json::Object BaseSchemaExtractor::get_response_schema(const RouteHandler& handler) const {
  const record::Type type = handler.result_type().value_or(record::Type::any());
  if (type.kind() == record::Kind::kTuple && type.args().size() == 2) {
    json::Object properties;
    properties["data"] = get_type_schema(type.args()[0]);
    properties["meta"] = get_type_schema(type.args()[1]);
    return json::Object{{"type", "object"}, {"properties", std::move(properties)}};
  }
  return get_type_schema(type);
}

}  // namespace vesk::handler
