#include "handler/web/openapi.hpp"

#include "web/app.hpp"
#include "web/response.hpp"

#include <map>
#include <set>
#include <string_view>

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
      if (key == "$ref" && child.is_string()) {
        const std::string_view ref = child.as_string();
        if (!ref.starts_with(kLocalDefs)) continue;
        const std::string_view rest = ref.substr(kLocalDefs.size());
        const std::string_view name = rest.substr(0, rest.find('/'));
        const auto found = renames.find(std::string(name));
        if (found == renames.end()) continue;
        child = std::string(kComponents) + found->second + std::string(rest.substr(name.size()));
      } else {
        rewrite(child, renames);
      }
    }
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

}  // namespace

json::Value build_openapi_document(const web::App& app, const OpenApiInfo& info) {
  json::Object components;
  json::Object paths;
  Hoister hoister(components);
  std::set<std::pair<std::string, std::string>> described;
  for (const auto& entry : app.routes()) {
    if (entry.kind != web::RouteEntry::Kind::route || !entry.options.include_in_schema) continue;
    const std::string path = openapi_path(entry.path);
    for (const auto& method : entry.methods) {
      const std::string key = lower(method);
      if (!described.emplace(path, key).second) continue;
      json::Value operation = entry.options.doc;
      if (!entry.options.tags.empty() && !operation.as_object().contains("tags")) {
        json::Array tags;
        for (const auto& tag : entry.options.tags) tags.emplace_back(tag);
        operation.as_object()["tags"] = std::move(tags);
      }
      hoister.hoist(operation);
      auto& item = paths[path];
      if (!item.is_object()) item = json::Object{};
      item.as_object()[key] = std::move(operation);
    }
  }
  json::Object document;
  document["openapi"] = "3.1.0";
  document["info"] = json::Object{{"title", info.title}, {"version", info.version}};
  document["paths"] = std::move(paths);
  document["components"] = json::Object{{"schemas", std::move(components)}};
  return document;
}

void add_openapi_route(web::App& app, OpenApiInfo info) {
  web::RouteOptions options;
  options.name = "openapi";
  options.include_in_schema = false;
  app.get(
      "/openapi.json",
      [&app, info = std::move(info)](web::Request&) { return web::json_response(build_openapi_document(app, info)); },
      std::move(options));
}

}  // namespace vesk::handler
