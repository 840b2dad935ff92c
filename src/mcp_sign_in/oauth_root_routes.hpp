#pragma once
// The OAuth addresses served at the root of the web application rather than
// under a plugin's mount:
//  - the central OAuth application's routes, copied to the root (its
//    protected-resource metadata excepted);
//  - GET "/.well-known/oauth-protected-resource/{resource_path:path}": the
//    metadata document of the plugin named by the `resource` query, fetched
//    from the plugin's own MCP application and rewritten so every MCP address
//    in it is the plugin's public MCP address;
//  - POST "/consent/submit", "/authorize", "/token", "/callback": forwarded
//    in process to the plugin application the Referer names.
// Addresses are always built on the configured public base URL (host::VESK_API_URL),
// never on the caller's Host header or `resource`, and a `resource` on another
// origin names no plugin of ours.
// Failures are answered {"error": message}, not with the route envelope.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "mcp_sign_in/mcp_settings.hpp"
#include "web/app.hpp"

namespace vesk::mcp_sign_in {

class OAuthRootRoutes : public std::enable_shared_from_this<OAuthRootRoutes> {
 public:
  // `mcp_apps` is complete: plugins are known by these names.
  OAuthRootRoutes(McpApps mcp_apps, std::string public_base_url);

  // Copies every route and mount of `oauth_app` onto `app`, except routes
  // under "/.well-known/oauth-protected-resource". Logs each step on the root
  // logger; an entry that cannot be copied is logged and skipped.
  static void mount_oauth_routes(web::App& app, const web::App& oauth_app);
  // The metadata route and the four proxy posts, kept out of the API description.
  void register_routes(web::App& app);

  [[nodiscard]] web::Response handle_proxy_routes(web::Request& request) const;
  [[nodiscard]] web::Response handle_oauth_protected_resource(web::Request& request) const;

  // The plugin a resource URL names: its first path segment when that is a
  // plugin, else the segment before a last "mcp". Nothing for another origin.
  [[nodiscard]] std::optional<std::string> extract_plugin_name_from_resource(
      const std::optional<std::string>& resource_param) const;
  // The plugin whose page sent a root-level post, from the Referer.
  [[nodiscard]] static std::optional<std::string> plugin_name_from_referer(std::string_view referer);

  [[nodiscard]] static json::Value rewrite_well_known_payload(const json::Value& payload, std::string_view plugin_name,
                                                              std::string_view base_url,
                                                              std::string_view plugin_mcp_url);
  [[nodiscard]] static std::string rewrite_mcp_url(std::string_view value, std::string_view plugin_name,
                                                   std::string_view base_url, std::string_view plugin_mcp_url);

  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }

 private:
  [[nodiscard]] std::shared_ptr<const web::App> plugin_app(const std::optional<std::string>& name) const;

  McpApps mcp_apps_;
  std::string base_url_;
};

// What the host does once its MCP handler exists: copy the central OAuth
// routes (when Google sign-in is on) and add the metadata and proxy routes.
void install_oauth_root_routes(web::App& app, const McpApps& mcp_apps, const std::shared_ptr<web::App>& oauth_app,
                               std::string public_base_url);

}  // namespace vesk::mcp_sign_in
