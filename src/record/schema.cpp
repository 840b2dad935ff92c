#include "record/schema.hpp"

#include "record/errors.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk::record {
namespace {

// Definition names keep letters, digits, ".", "-" and "_"; the rest becomes "_"
// ("ApiResponse[list[Item], Meta]" -> "ApiResponse_list_Item___Meta_").
std::string definition_name(const std::string& name) {
  std::string out = name;
  for (auto& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

const char* json_type_of_values(const json::Array& values) {
  bool all_text = true, all_int = true, all_number = true, all_bool = true;
  for (const auto& v : values) {
    all_text = all_text && v.is_string();
    all_int = all_int && (v.is_int64() || v.is_uint64());
    all_number = all_number && (v.is_int64() || v.is_uint64() || v.is_double());
    all_bool = all_bool && v.is_bool();
  }
  if (all_text) return "string";
  if (all_int) return "integer";
  if (all_number) return "number";
  if (all_bool) return "boolean";
  return nullptr;
}

void apply_bounds_to(json::Object& schema, const FieldOptions& o) {
  const auto* type = schema.if_contains("type");
  if (type == nullptr || !type->is_string()) return;
  const std::string_view kind = type->get_string();
  if (kind == "integer" || kind == "number") {
    if (o.gt) schema["exclusiveMinimum"] = *o.gt;
    if (o.ge) schema["minimum"] = *o.ge;
    if (o.lt) schema["exclusiveMaximum"] = *o.lt;
    if (o.le) schema["maximum"] = *o.le;
  } else if (kind == "string") {
    if (o.min_length) schema["minLength"] = *o.min_length;
    if (o.max_length) schema["maxLength"] = *o.max_length;
  } else if (kind == "array") {
    if (o.min_length) schema["minItems"] = *o.min_length;
    if (o.max_length) schema["maxItems"] = *o.max_length;
  }
}

// Bounds constrain the value when it is not null, so they go into the non-null branches.
void apply_bounds(json::Object& schema, const FieldOptions& o) {
  if (auto* any_of = schema.if_contains("anyOf"); any_of != nullptr && any_of->is_array()) {
    for (auto& branch : any_of->get_array()) {
      if (branch.is_object()) apply_bounds_to(branch.get_object(), o);
    }
  } else {
    apply_bounds_to(schema, o);
  }
}

class SchemaWriter {
 public:
  json::Object type_schema(const Type& t) {
    switch (t.kind()) {
      case Kind::kStr: return {{"type", "string"}};
      case Kind::kInt: return {{"type", "integer"}};
      case Kind::kFloat: return {{"type", "number"}};
      case Kind::kBool: return {{"type", "boolean"}};
      case Kind::kBytes:
      case Kind::kInputFile: return {{"type", "string"}, {"format", "binary"}};
      case Kind::kNull: return {{"type", "null"}};
      case Kind::kAny: return {};
      case Kind::kList: {
        json::Object s{{"type", "array"}};
        s["items"] = t.args().empty() ? json::Object() : type_schema(t.args().front());
        return s;
      }
      case Kind::kMap: {
        json::Object s{{"type", "object"}};
        if (t.args().size() == 2) {
          const Type& value = t.args()[1];
          s["additionalProperties"] = value.kind() == Kind::kAny ? json::Value(true) : json::Value(type_schema(value));
        }
        return s;
      }
      case Kind::kTuple: {
        json::Object s{{"type", "array"}};
        if (t.args().empty()) {
          s["items"] = json::Object();
          return s;
        }
        json::Array items;
        for (const auto& a : t.args()) items.push_back(type_schema(a));
        s["prefixItems"] = std::move(items);
        s["minItems"] = t.args().size();
        s["maxItems"] = t.args().size();
        return s;
      }
      case Kind::kUnion: {
        json::Array members;
        for (const auto& m : t.args()) members.push_back(type_schema(m));
        if (!t.is_discriminated()) return {{"anyOf", std::move(members)}};
        json::Object mapping;
        for (const auto& [tag, index] : t.tags()) mapping[tag] = members[index].at("$ref");
        json::Object s;
        s["oneOf"] = std::move(members);
        s["discriminator"] = json::Object{{"propertyName", t.discriminator()}, {"mapping", std::move(mapping)}};
        return s;
      }
      case Kind::kEnum: return enum_ref(t.enumeration());
      case Kind::kLiteral: {
        const auto& values = t.literal_values();
        json::Object s;
        if (values.size() == 1) {
          s["const"] = values.front();
        } else {
          s["enum"] = values;
        }
        if (const char* type = json_type_of_values(values)) s["type"] = type;
        return s;
      }
      case Kind::kRecord:
      case Kind::kDataClass: return record_ref(t.record());
      case Kind::kOpaque: throw SchemaError("Cannot generate a JSON Schema for " + t.opaque_name());
    }
    return {};
  }

  json::Object record_body(const RecordType& r) {
    json::Object s;
    if (r.is_root()) {
      s = type_schema(r.root_field().type());
      apply_bounds(s, r.root_field().options());
      s["title"] = r.name();
      if (r.description()) s["description"] = *r.description();
      return s;
    }
    json::Object properties;
    json::Array required;
    for (const auto& f : r.fields()) {
      properties[f.name()] = field_schema(f);
      if (f.required()) required.emplace_back(f.name());
    }
    s["title"] = r.name();
    if (r.description()) s["description"] = *r.description();
    s["type"] = "object";
    s["properties"] = std::move(properties);
    if (!required.empty()) s["required"] = std::move(required);
    return s;
  }

  json::Object take_defs() { return std::move(defs_); }

 private:
  json::Object field_schema(const FieldSpec& f) {
    json::Object s = type_schema(f.type());
    const auto& o = f.options();
    apply_bounds(s, o);
    // A reference names its definition, which carries the title.
    const Kind core = f.type().without_null().kind();
    const bool reference = core == Kind::kRecord || core == Kind::kDataClass || core == Kind::kEnum;
    if (!reference || o.title) s["title"] = f.title();
    if (o.description) s["description"] = *o.description;
    if (o.examples) s["examples"] = *o.examples;
    if (o.default_value) s["default"] = *o.default_value;
    return s;
  }

  // Reserves the definition name of a record or enumeration; true the first time.
  std::pair<std::string, bool> name_for(const void* key, const std::string& name) {
    for (const auto& [k, n] : names_) {
      if (k == key) return {n, false};
    }
    const std::string base = definition_name(name);
    std::string candidate = base;
    for (int n = 2; used_.count(candidate) != 0; ++n) candidate = base + "__" + std::to_string(n);
    used_.insert(candidate);
    names_.emplace_back(key, candidate);
    return {candidate, true};
  }

  json::Object record_ref(const RecordType& r) {
    auto [name, fresh] = name_for(&r, r.name());
    if (fresh) {
      json::Value body = record_body(r);
      defs_[name] = std::move(body);
    }
    return {{"$ref", "#/$defs/" + name}};
  }

  json::Object enum_ref(const EnumType& e) {
    auto [name, fresh] = name_for(&e, e.name());
    if (fresh) {
      json::Object body;
      body["title"] = e.name();
      if (e.description()) body["description"] = *e.description();
      json::Array values;
      for (const auto& m : e.members()) values.push_back(m.value);
      if (const char* type = json_type_of_values(values)) body["type"] = type;
      body["enum"] = std::move(values);
      defs_[name] = std::move(body);
    }
    return {{"$ref", "#/$defs/" + name}};
  }

  json::Object defs_;
  std::vector<std::pair<const void*, std::string>> names_;
  std::set<std::string> used_;
};

enum class Mode { kSchema, kDefinitions, kProperties, kData };

// Alphabetical keys in schema objects; data (defaults, examples, constants) and the
// order of properties stay as they are.
json::Value sorted(const json::Value& v, Mode mode) {
  if (mode == Mode::kData) return v;
  if (v.is_array()) {
    json::Array out;
    out.reserve(v.get_array().size());
    for (const auto& item : v.get_array()) out.push_back(sorted(item, mode));
    return out;
  }
  if (!v.is_object()) return v;
  const auto& object = v.get_object();
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& m : object) members.push_back(&m);
  if (mode != Mode::kProperties) {
    std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
  }
  json::Object out;
  out.reserve(members.size());
  for (const auto* m : members) {
    Mode child = Mode::kSchema;
    if (mode == Mode::kSchema) {
      const std::string_view key = m->key();
      if (key == "default" || key == "examples" || key == "const" || key == "enum") {
        child = Mode::kData;
      } else if (key == "properties") {
        child = Mode::kProperties;
      } else if (key == "$defs") {
        child = Mode::kDefinitions;
      }
    }
    out.emplace(m->key(), sorted(m->value(), child));
  }
  return out;
}

}  // namespace

json::Value json_schema(const RecordType& type) {
  SchemaWriter writer;
  json::Object document = writer.record_body(type);
  json::Object defs = writer.take_defs();
  if (!defs.empty()) document["$defs"] = std::move(defs);
  return sorted(document, Mode::kSchema);
}

json::Value json_schema(const Type& type) {
  SchemaWriter writer;
  json::Object document = writer.type_schema(type);
  json::Object defs = writer.take_defs();
  if (!defs.empty()) document["$defs"] = std::move(defs);
  return sorted(document, Mode::kSchema);
}

}  // namespace vesk::record
