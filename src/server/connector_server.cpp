#include "server/connector_server.hpp"

#include "handler/api_key/api_key.hpp"
#include "handler/http_method.hpp"
#include "handler/mcp/mcp_generator.hpp"
#include "handler/web/openapi.hpp"
#include "mcp_sign_in/google_sign_in.hpp"
#include "mcp_sign_in/oauth_root_routes.hpp"
#include "mcp_sign_in/vesk_token_mapper.hpp"
#include "server/host_services.hpp"
#include "web/app.hpp"

#include <map>
#include <stdexcept>
#include <utility>

namespace vesk::server {
namespace {

// The handler's key check asks the identity service about client keys.
class ClientKeyValidator final : public handler::ApiKeyValidator {
 public:
  explicit ClientKeyValidator(const host::identity::ClientAwareService& clients) : clients_(clients) {}
  std::optional<host::identity::ClientModel> find_client(std::string_view api_key) const override {
    return clients_.get_client_by_api_key(api_key);
  }

 private:
  const host::identity::ClientAwareService& clients_;
};

// Two plugins serving one method and path would shadow each other silently:
// refuse to start instead.
void check_routes_are_distinct(const std::vector<std::shared_ptr<handler::Plugin>>& plugins) {
  std::map<std::pair<std::string, std::string>, std::string> owners;
  for (const auto& plugin : plugins) {
    if (!plugin->router()) continue;
    for (const auto& route : plugin->router()->get_routes()) {
      const std::string path = std::string(ConnectorServer::kBasePrefix) + plugin->name() + route.path;
      const std::string method(handler::method_name(route.method));
      auto [it, fresh] = owners.emplace(std::make_pair(method, path), plugin->name());
      if (!fresh) {
        throw std::runtime_error("plugins '" + it->second + "' and '" + plugin->name() + "' both serve " + method +
                                 " " + path);
      }
    }
  }
}

}  // namespace

ConnectorServer::ConnectorServer(const HostServices& services, const PluginList& plugins)
    : app_(std::make_shared<web::App>()) {
  auto authentication = std::make_shared<handler::ApiKeyAuthenticationSchema>(
      std::make_shared<ClientKeyValidator>(services.client_aware_service()));
  // A head the transport holds on the strength of the key it names, with no
  // room for heads left, has that key checked before its route's check.
  app_->check_keys_with([authentication](std::string_view key) { return authentication->verifies_key(key); });
  auto http_handler = std::make_unique<handler::WebAppHttpHandler>(app_, std::string(kBasePrefix),
                                                                    std::move(authentication),
                                                                    services.shared_executor());
  for (const auto& entry : plugins.entries()) {
    auto plugin = entry.factory(PluginContext{services, http_handler->make_router()});
    if (!plugin) throw std::runtime_error("plugin '" + entry.name + "' was not created");
    if (plugin->name() != entry.name) {
      throw std::runtime_error("plugin added as '" + entry.name + "' is named '" + plugin->name() + "'");
    }
    plugins_.push_back(std::move(plugin));
  }
  check_routes_are_distinct(plugins_);
  http_handler_ = std::move(http_handler);
  for (const auto& plugin : plugins_) http_handler_->initialize_plugin(*plugin);

  // Every plugin is also an MCP server of its own, its tools guarded by the
  // same key check as its routes.
  std::vector<std::string> names;
  for (const auto& plugin : plugins_) names.push_back(plugin->name());
  // With Google sign-in configured, one OAuth proxy guards every MCP server
  // and signed-in callers get platform headers minted by the token mapper.
  const auto mcp_settings = mcp_sign_in::McpSettings::from_config(services.config());
  auto sign_in = mcp_sign_in::make_google_sign_in(
      mcp_settings, {services.shared_http_client(), services.shared_cache(), services.encryption(), services.config(),
                     services.lasting_cache()});
  auto token_mapper = std::make_shared<mcp_sign_in::VeskTokenMapper>(
      services.shared_cache(),
      mcp_sign_in::TokenMapperServices{services.get_user_service(), services.create_user_service(),
                                              services.create_token_service(), services.verify_token_service(),
                                              services.encryption(), services.config()});
  handler::mcp::McpGenerator generator(mcp_settings, std::move(sign_in));
  const auto& generated = generator.generate_mcp_servers(names);
  mcp_handler_ = std::make_unique<handler::mcp::McpWebAppHandler>(
      app_, generated.mcps, generated.mcp_apps,
      handler::mcp::McpHandlerOptions{.oauth_app = generated.oauth_app,
                                      .authentication_schema = http_handler_->authentication_schema(),
                                      .token_mapper = std::move(token_mapper),
                                      .verify_token_service = &services.verify_token_service(),
                                      .executor = services.shared_executor()});
  mcp_sign_in::install_oauth_root_routes(*app_, generated.mcp_apps, generated.oauth_app,
                                                mcp_settings.public_base_url);
  for (const auto& plugin : plugins_) mcp_handler_->initialize_plugin(*plugin);
  // The document names the public address when one is configured, so consoles
  // and generated clients call the server there.
  handler::add_openapi_route(*app_, handler::OpenApiInfo{.server_url = services.config().get_string("VESK_API_URL")});
}

ConnectorServer::~ConnectorServer() = default;

const handler::Plugin* ConnectorServer::find_plugin(std::string_view name) const noexcept {
  for (const auto& plugin : plugins_) {
    if (plugin->name() == name) return plugin.get();
  }
  return nullptr;
}

}  // namespace vesk::server
