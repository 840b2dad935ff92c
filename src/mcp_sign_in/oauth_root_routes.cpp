#include "mcp_sign_in/oauth_root_routes.hpp"

#include <boost/url/parse.hpp>
#include <exception>
#include <typeinfo>
#include <utility>
#include <vector>

#include "host/logging.hpp"
#include "mcp_protocol/origin_policy.hpp"
#include "web/in_process_client.hpp"
#include "web/response.hpp"
#include "web/target.hpp"

namespace vesk::mcp_sign_in {
namespace {

constexpr std::string_view kResourceMetadataPrefix = "/.well-known/oauth-protected-resource";

// The plugin handlers and these routes log through the process's root logger.
std::shared_ptr<spdlog::logger> root_logger() { return host::logger("root"); }

web::Response error_answer(int status, std::string_view message) {
  return web::json_response(json::Object{{"error", message}}, status);
}

std::string join(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "'" : ", '") + items[i] + "'";
  return text + "]";
}

// The name segment of the first "/<name><suffix>" in `text` whose suffix is one
// of `suffixes`; a name is one or more characters other than "/".
std::optional<std::string> first_named_segment(std::string_view text,
                                               std::initializer_list<std::string_view> suffixes) {
  for (std::size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', slash + 1)) {
    const auto end = text.find('/', slash + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == slash + 1) continue;
    const auto rest = text.substr(end);
    for (const auto suffix : suffixes) {
      if (rest.starts_with(suffix)) return std::string(text.substr(slash + 1, end - slash - 1));
    }
  }
  return std::nullopt;
}

}  // namespace

OAuthRootRoutes::OAuthRootRoutes(McpApps mcp_apps, std::string public_base_url)
    : mcp_apps_(std::move(mcp_apps)), base_url_(std::move(public_base_url)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

void OAuthRootRoutes::mount_oauth_routes(web::App& app, const web::App& oauth_app) {
  const auto log = root_logger();
  log->info("Adding centralized OAuth routes at root level");
  for (const auto& entry : oauth_app.routes()) {
    try {
      if (entry.kind == web::RouteEntry::Kind::mount) {
        app.mount(entry.path, entry.app);
        log->info("Mounted OAuth app at: {}", entry.path);
        continue;
      }
      if (entry.path.starts_with(kResourceMetadataPrefix)) {
        log->info("Skipping OAuth route {} to allow custom MCP metadata", entry.path);
        continue;
      }
      const std::vector<std::string> methods = entry.methods.empty() ? std::vector<std::string>{"GET"} : entry.methods;
      web::RouteOptions options;
      options.name = entry.options.name;
      options.include_in_schema = false;
      app.add_route(entry.path, methods, entry.handler, std::move(options));
      log->info("Added OAuth route: {} {}", join(methods), entry.path);
    } catch (const std::exception& e) {
      log->error("Failed to add route {} {}: {}", entry.kind == web::RouteEntry::Kind::mount ? "mount" : "route",
                 entry.path, e.what());
    }
  }
}

void OAuthRootRoutes::register_routes(web::App& app) {
  const std::shared_ptr<const OAuthRootRoutes> self = shared_from_this();
  web::RouteOptions hidden;
  hidden.include_in_schema = false;
  app.get(
      std::string(kResourceMetadataPrefix) + "/{resource_path:path}",
      [self](web::Request& request) { return self->handle_oauth_protected_resource(request); }, hidden);
  for (const auto* path : {"/consent/submit", "/authorize", "/token", "/callback"}) {
    app.post(
        path, [self](web::Request& request) { return self->handle_proxy_routes(request); }, hidden);
  }
}

std::shared_ptr<const web::App> OAuthRootRoutes::plugin_app(const std::optional<std::string>& name) const {
  if (!name) return nullptr;
  const auto* found = mcp_apps_.find(*name);
  return found == nullptr ? nullptr : *found;
}

std::optional<std::string> OAuthRootRoutes::plugin_name_from_referer(std::string_view referer) {
  if (referer.empty()) return std::nullopt;
  if (auto name = first_named_segment(referer, {"/consent"})) return name;
  return first_named_segment(referer, {"/authorize", "/token", "/callback"});
}

web::Response OAuthRootRoutes::handle_proxy_routes(web::Request& request) const {
  const auto app = plugin_app(plugin_name_from_referer(request.headers.value_or("referer", "")));
  if (!app) return error_answer(404, "Could not determine plugin from referer");
  try {
    // The post goes on as it came: query, every form field (repeated ones
    // too), cookies and the client's Authorization (client_secret_basic).
    web::Headers headers;
    for (const auto* name : {"content-type", "cookie", "authorization", "accept"}) {
      if (const auto* value = request.headers.find(name)) headers.add(name, *value);
    }
    std::string target = web::percent_encode(request.path, "/");
    if (!request.query_string.empty()) target += "?" + request.query_string;
    const web::InProcessClient client(app, /*rethrow_unexpected=*/false);
    web::Response answer = client.request("POST", target, std::move(headers), request.body);
    return answer;
  } catch (const std::exception& e) {
    // The text may carry what the client posted (codes, secrets): log its kind only.
    host::logger("mcp.oauth")->error("Forwarding {} failed: {}", request.path, typeid(e).name());
    return error_answer(500, "Internal Server Error");
  }
}

std::optional<std::string> OAuthRootRoutes::extract_plugin_name_from_resource(
    const std::optional<std::string>& resource_param) const {
  if (!resource_param || resource_param->empty()) return std::nullopt;
  const auto parsed = boost::urls::parse_uri_reference(*resource_param);
  if (!parsed) return std::nullopt;
  if (parsed->has_scheme() || parsed->has_authority()) {
    const auto origin = mcp_protocol::normalized_origin(*resource_param);
    if (!origin || origin != mcp_protocol::normalized_origin(base_url_)) return std::nullopt;
  }
  std::vector<std::string> segments;
  for (const auto segment : parsed->segments()) {
    if (!segment.empty()) segments.emplace_back(segment);
  }
  if (segments.empty()) return std::nullopt;
  if (mcp_apps_.find(segments.front()) != nullptr) return segments.front();
  if (segments.size() >= 2 && segments.back() == "mcp" && mcp_apps_.find(segments[segments.size() - 2]) != nullptr) {
    return segments[segments.size() - 2];
  }
  return std::nullopt;
}

web::Response OAuthRootRoutes::handle_oauth_protected_resource(web::Request& request) const {
  const auto resource = request.query_params.get("resource");
  const auto plugin = extract_plugin_name_from_resource(resource);
  const auto app = plugin_app(plugin);
  if (!app) return error_answer(404, "Plugin not found");

  const std::string rest = request.path_params.value_or("resource_path", "");
  const web::InProcessClient client(app, /*rethrow_unexpected=*/false);
  const web::Response answer = client.get(std::string(kResourceMetadataPrefix) + "/" + web::percent_encode(rest, "/"));
  if (answer.status != 200) return error_answer(answer.status, "Not found");
  json::Value payload;
  try {
    payload = answer.json_body();
  } catch (const json::ParseError&) {
    return error_answer(500, "Invalid well-known payload");
  }
  return web::json_response(rewrite_well_known_payload(payload, *plugin, base_url_, *resource));
}

json::Value OAuthRootRoutes::rewrite_well_known_payload(const json::Value& payload, std::string_view plugin_name,
                                                        std::string_view base_url, std::string_view plugin_mcp_url) {
  const auto transform = [&](const auto& self, const json::Value& value) -> json::Value {
    if (value.is_object()) {
      json::Object object;
      for (const auto& member : value.get_object()) object[member.key()] = self(self, member.value());
      return object;
    }
    if (value.is_array()) {
      json::Array array;
      for (const auto& item : value.get_array()) array.push_back(self(self, item));
      return array;
    }
    if (value.is_string())
      return json::Value(rewrite_mcp_url(value.get_string(), plugin_name, base_url, plugin_mcp_url));
    return value;
  };
  json::Value rewritten = transform(transform, payload);
  if (rewritten.is_object() && rewritten.get_object().contains("resource")) {
    rewritten.get_object()["resource"] = plugin_mcp_url;
  }
  return rewritten;
}

std::string OAuthRootRoutes::rewrite_mcp_url(std::string_view value, std::string_view plugin_name,
                                             std::string_view base_url, std::string_view plugin_mcp_url) {
  std::string working(value);
  for (const std::string_view scheme : {"http://", "https://"}) {
    const std::string in_process = std::string(scheme) + std::string(web::InProcessClient::kHost);
    if (working.starts_with(in_process)) {
      working = std::string(base_url) + working.substr(in_process.size());
      break;
    }
  }
  const std::string target = "/" + std::string(plugin_name) + "/mcp";
  if (working.find(target) != std::string::npos) return working;
  if (working == "/mcp" || working == "mcp") return std::string(plugin_mcp_url);
  for (std::size_t at = working.find("/mcp"); at != std::string::npos; at = working.find("/mcp", at + 1)) {
    const std::size_t after = at + 4;
    if (after == working.size() || working[after] == '?' || working[after] == '/') {
      return working.substr(0, at) + target + working.substr(after);
    }
  }
  return std::string(value);
}

void install_oauth_root_routes(web::App& app, const McpApps& mcp_apps, const std::shared_ptr<web::App>& oauth_app,
                               std::string public_base_url) {
  if (oauth_app) OAuthRootRoutes::mount_oauth_routes(app, *oauth_app);
  std::make_shared<OAuthRootRoutes>(mcp_apps, std::move(public_base_url))->register_routes(app);
}

}  // namespace vesk::mcp_sign_in
