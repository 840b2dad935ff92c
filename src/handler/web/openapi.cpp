#include "handler/web/openapi.hpp"

#include "host/runtime/mutex.hpp"
#include "web/app.hpp"
#include "web/prepared_json.hpp"
#include "web/response.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace vesk::handler {
namespace {

constexpr std::string_view kLocalDefs = "#/$defs/";
constexpr std::string_view kComponents = "#/components/schemas/";

class Hoister {
 public:
  explicit Hoister(json::Object& components) : components_(components) {}

  // Moves every "$defs" found in `value` (at any depth) to the components and
  // rewrites the references that pointed at them.
  void hoist(json::Value& value) {
    if (auto* array = value.if_array()) {
      for (auto& item : *array) hoist(item);
      return;
    }
    auto* object = value.if_object();
    if (object == nullptr) return;
    std::map<std::string, std::string> renames;
    if (auto* defs = object->if_contains("$defs"); defs != nullptr && defs->is_object()) {
      json::Object taken = std::move(defs->as_object());
      object->stable_erase("$defs");
      for (auto& [name, def] : taken) renames[std::string(name)] = place(std::string(name), def);
      for (auto& [name, def] : taken) {
        hoist(def);
        rewrite(def, renames);
        components_[renames[std::string(name)]] = std::move(def);
      }
    }
    for (auto& [key, child] : *object) hoist(child);
    if (!renames.empty()) rewrite(value, renames);
  }

 private:
  // The component name a definition gets: its own unless a different
  // definition holds it already.
  std::string place(const std::string& name, const json::Value& def) {
    for (int n = 1;; ++n) {
      const std::string candidate = n == 1 ? name : name + "__" + std::to_string(n);
      auto [it, fresh] = seen_.emplace(candidate, def);
      if (fresh || it->second == def) return candidate;
    }
  }

  static void rewrite(json::Value& value, const std::map<std::string, std::string>& renames) {
    if (auto* array = value.if_array()) {
      for (auto& item : *array) rewrite(item, renames);
      return;
    }
    auto* object = value.if_object();
    if (object == nullptr) return;
    for (auto& [key, child] : *object) {
      if (key == "$ref") {
        rename_ref(child, renames);
      } else if (key == "discriminator" && child.is_object()) {
        // A mapping names its targets by reference too.
        if (auto* mapping = child.as_object().if_contains("mapping"); mapping != nullptr && mapping->is_object()) {
          for (auto& [tag, target] : mapping->as_object()) rename_ref(target, renames);
        }
      } else {
        rewrite(child, renames);
      }
    }
  }

  static void rename_ref(json::Value& ref_value, const std::map<std::string, std::string>& renames) {
    if (!ref_value.is_string()) return;
    const std::string_view ref = ref_value.as_string();
    if (!ref.starts_with(kLocalDefs)) return;
    const std::string_view rest = ref.substr(kLocalDefs.size());
    const std::string_view name = rest.substr(0, rest.find('/'));
    const auto found = renames.find(std::string(name));
    if (found == renames.end()) return;
    ref_value = std::string(kComponents) + found->second + std::string(rest.substr(name.size()));
  }

  json::Object& components_;
  // Definitions by component name as first seen, to tell a repeat from a clash.
  std::map<std::string, json::Value> seen_;
};

// "{name:path}" is a routing detail; OpenAPI names the parameter only.
std::string openapi_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool in_param = false;
  bool skipping = false;
  for (const char c : path) {
    if (c == '{') in_param = true;
    if (c == '}') {
      in_param = false;
      skipping = false;
    }
    if (in_param && c == ':') skipping = true;
    if (!skipping) out += c;
  }
  return out;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using SchemaVisit = std::function<void(json::Object&)>;

// Members of these keywords are schemas under names of the caller's choosing
// (a property may well be called "default").
bool names_schemas(std::string_view key) {
  return key == "properties" || key == "patternProperties" || key == "$defs" || key == "dependentSchemas";
}

// Members of these keywords are data, never schemas.
bool holds_data(std::string_view key) {
  return key == "default" || key == "examples" || key == "example" || key == "const" || key == "enum";
}

// Calls `visit` on every object of `value` that may be a schema, a parent
// before its members; operation objects and the like are visited too, which
// is harmless as they carry no schema keywords.
void for_each_schema(json::Value& value, const SchemaVisit& visit) {
  if (auto* array = value.if_array()) {
    for (auto& item : *array) for_each_schema(item, visit);
    return;
  }
  auto* object = value.if_object();
  if (object == nullptr) return;
  visit(*object);
  for (auto& [key, child] : *object) {
    if (names_schemas(key) && child.is_object()) {
      for (auto& [name, schema] : child.as_object()) for_each_schema(schema, visit);
    } else if (!holds_data(key)) {
      for_each_schema(child, visit);
    }
  }
}

// An "anyOf" with an empty member admits every value: generators and linters
// take the combination for a mistake, so the schema says "anything" plainly.
void drop_open_any_of(json::Object& schema) {
  const auto* any_of = schema.if_contains("anyOf");
  if (any_of == nullptr || !any_of->is_array()) return;
  for (const auto& member : any_of->get_array()) {
    if (member.is_object() && member.get_object().empty()) {
      schema.stable_erase("anyOf");
      return;
    }
  }
}

// The component a "#/components/schemas/Name" reference names; empty otherwise.
std::string component_name(const json::Value& ref) {
  if (!ref.is_string()) return {};
  const std::string_view text = ref.get_string();
  if (!text.starts_with(kComponents)) return {};
  const std::string_view name = text.substr(kComponents.size());
  return name.find('/') == std::string_view::npos ? std::string(name) : std::string();
}

// The server reads a discriminated union only through its tag, so each record
// the union maps to requires the tag property there. Written into the shared
// component: where such a record is also used on its own, the document then
// asks for a tag the server would default, which costs a caller nothing.
void require_discriminator_tags(json::Value& paths, json::Value& schemas) {
  std::set<std::pair<std::string, std::string>> tagged;  // (component, property)
  const SchemaVisit collect = [&tagged](json::Object& schema) {
    const auto* discriminator = schema.if_contains("discriminator");
    if (discriminator == nullptr || !discriminator->is_object()) return;
    const auto* property = discriminator->get_object().if_contains("propertyName");
    if (property == nullptr || !property->is_string()) return;
    const std::string name(property->get_string());
    if (const auto* mapping = discriminator->get_object().if_contains("mapping");
        mapping != nullptr && mapping->is_object()) {
      for (const auto& [tag, target] : mapping->get_object()) tagged.emplace(component_name(target), name);
    }
    for (const char* keyword : {"oneOf", "anyOf"}) {
      const auto* members = schema.if_contains(keyword);
      if (members == nullptr || !members->is_array()) continue;
      for (const auto& member : members->get_array()) {
        if (const auto* ref = member.is_object() ? member.get_object().if_contains("$ref") : nullptr) {
          tagged.emplace(component_name(*ref), name);
        }
      }
    }
  };
  for_each_schema(paths, collect);
  for (auto& [name, schema] : schemas.as_object()) for_each_schema(schema, collect);

  for (const auto& [component, property] : tagged) {
    auto* schema = schemas.as_object().if_contains(component);
    if (schema == nullptr || !schema->is_object()) continue;
    json::Object& record = schema->as_object();
    const auto* properties = record.if_contains("properties");
    if (properties == nullptr || !properties->is_object() || !properties->get_object().contains(property)) continue;
    json::Value& required = record["required"];
    if (!required.is_array()) required = json::Array{};
    const auto& names = required.get_array();
    if (std::find(names.begin(), names.end(), json::Value(property)) == names.end()) {
      required.as_array().emplace_back(property);
    }
  }
}

// The first free id of `base`, then "<base>_<method>", then that with "_2", "_3"...
std::string unique_operation_id(const std::string& base, const std::string& method, std::set<std::string>& taken) {
  if (taken.insert(base).second) return base;
  const std::string with_method = base + "_" + method;
  std::string candidate = with_method;
  for (int n = 2; !taken.insert(candidate).second; ++n) candidate = with_method + "_" + std::to_string(n);
  return candidate;
}

json::Object security_schemes() {
  json::Object schemes;
  schemes[kApiKeySecurityScheme] =
      json::Object{{"type", "apiKey"},
                   {"in", "header"},
                   {"name", "X-Api-Key"},
                   {"description", "The API key of the calling client."}};
  schemes[kBearerSecurityScheme] = json::Object{
      {"type", "http"},
      {"scheme", "bearer"},
      {"description", "A token of the user the call acts for, made for the calling client. A master key needs none."}};
  return schemes;
}

std::string server_url(const std::string& configured) {
  std::string url = configured;
  // The paths begin with "/".
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? "/" : url;
}

}  // namespace

json::Value build_openapi_document(const web::App& app, const OpenApiInfo& info) {
  json::Object components;
  json::Object paths;
  Hoister hoister(components);
  std::set<std::pair<std::string, std::string>> described;
  std::set<std::string> operation_ids;
  for (const auto& entry : app.routes()) {
    if (entry.kind != web::RouteEntry::Kind::route || !entry.options.include_in_schema) continue;
    const std::string path = openapi_path(entry.path);
    for (const auto& method : entry.methods) {
      const std::string key = lower(method);
      if (!described.emplace(path, key).second) continue;
      json::Value operation = entry.options.doc;
      json::Object& fields = operation.as_object();
      if (!entry.options.tags.empty() && !fields.contains("tags")) {
        json::Array tags;
        for (const auto& tag : entry.options.tags) tags.emplace_back(tag);
        fields["tags"] = std::move(tags);
      }
      const auto* own_id = fields.if_contains("operationId");
      const std::string base_id = own_id != nullptr && own_id->is_string() ? std::string(own_id->get_string())
                                                                           : entry.options.name;
      if (!base_id.empty()) fields["operationId"] = unique_operation_id(base_id, key, operation_ids);
      hoister.hoist(operation);
      auto& item = paths[path];
      if (!item.is_object()) item = json::Object{};
      item.as_object()[key] = std::move(operation);
    }
  }
  json::Value paths_value(std::move(paths));
  json::Value schemas_value(std::move(components));
  require_discriminator_tags(paths_value, schemas_value);
  for_each_schema(paths_value, drop_open_any_of);
  for (auto& [name, schema] : schemas_value.as_object()) for_each_schema(schema, drop_open_any_of);

  json::Object document;
  document["openapi"] = "3.1.0";
  document["info"] = json::Object{{"title", info.title}, {"version", info.version}};
  document["servers"] = json::Array{json::Object{{"url", server_url(info.server_url)}}};
  document["paths"] = std::move(paths_value);
  document["components"] =
      json::Object{{"schemas", std::move(schemas_value)}, {"securitySchemes", security_schemes()}};
  return document;
}

void add_openapi_route(web::App& app, OpenApiInfo info) {
  web::RouteOptions options;
  options.name = "openapi";
  options.include_in_schema = false;
  // Built once per state of the route table: routes are only ever added, so
  // the document stays right until the next one comes. One request builds
  // it while the others that find none wait for that one (their fibers
  // suspended, not their carriers): a thousand first requests at once must
  // not build a thousand copies of a large document side by side.
  struct Cache {
    host::runtime::FiberMutex building;  // held across one build
    host::runtime::ThreadMutex mutex;    // held only to read or swap the pointer
    std::size_t revision VESK_GUARDED_BY(mutex) = 0;
    std::shared_ptr<const web::PreparedJson> document VESK_GUARDED_BY(mutex);

    std::shared_ptr<const web::PreparedJson> kept(std::size_t wanted) {
      std::lock_guard lock(mutex);
      return document && revision == wanted ? document : nullptr;
    }
  };
  auto cache = std::make_shared<Cache>();
  app.get(
      "/openapi.json",
      [&app, info = std::move(info), cache](web::Request& request) {
        const std::size_t revision = app.revision();
        std::shared_ptr<const web::PreparedJson> document = cache->kept(revision);
        if (!document) {
          std::lock_guard building(cache->building);
          // Built meanwhile by the request this one waited for.
          document = cache->kept(revision);
          if (!document) {
            document = std::make_shared<const web::PreparedJson>(json::dump(build_openapi_document(app, info)));
            std::lock_guard lock(cache->mutex);
            // A request that saw more routes may have stored a newer one meanwhile.
            if (!cache->document || cache->revision <= revision) {
              cache->revision = revision;
              cache->document = document;
            }
          }
        }
        return document->response(request);
      },
      std::move(options));
}

}  // namespace vesk::handler
