#include "oauth_test_plugin.hpp"

#include "handler/header.hpp"
#include "host/errors.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/url.hpp"
#include "server/host_services.hpp"

#include <stdexcept>

namespace vesk::common::testing {

OAuthTestPlugin::OAuthTestPlugin(const server::PluginContext& context)
    : ThirdPartyIntegrationPlugin({kOAuthTestPlugin, "0.1.0", "OAuth test plugin.", ""}, context.router,
                                  context.integration_services()),
      services_(context.services),
      api_url_(context.services.config().get_string("VESK_API_URL")),
      client_id_(context.services.config().get_string("OAUTHTEST_CLIENT_ID")),
      client_secret_(context.services.config().get_string("OAUTHTEST_CLIENT_SECRET")) {}

std::string OAuthTestPlugin::redirect_uri() const { return api_url_ + authorize_callback_url(); }

std::optional<std::string> OAuthTestPlugin::initialize_authorization(const std::string& callback_url,
                                                                     const Caller& caller) {
  const std::string state = integration_helper()->create_state_hash(
      {{"client_id", caller.client().id}, {"user_id", caller.user_id()}}, callback_url);
  return http::append_query("https://" + std::string(kAuthHost) + "/authorize",
                            {{"client_id", client_id_},
                             {"redirect_uri", redirect_uri()},
                             {"response_type", "code"},
                             {"scope", "read"},
                             {"state", state}});
}

json::Value OAuthTestPlugin::initialize_custom_configuration(const json::Object&, const Caller&) {
  throw host::BadRequestException("oauthtest links accounts through OAuth 2.0 only");
}

std::string OAuthTestPlugin::success_authorize_callback(const json::Object& arguments) {
  const std::string code(arguments.at("code").as_string());
  const json::Object& state = arguments.at("state").as_object();

  http::Request exchange;
  exchange.method = "POST";
  exchange.url = "https://" + std::string(kAuthHost) + "/token";
  exchange.body = http::FormBody{{{"grant_type", "authorization_code"},
                                  {"code", code},
                                  {"redirect_uri", redirect_uri()},
                                  {"client_id", client_id_},
                                  {"client_secret", client_secret_}}};
  const http::Response token = services_.http_client().perform(exchange);
  if (!token.ok()) throw std::runtime_error("token exchange failed with status " + std::to_string(token.status));
  const std::string access_token(token.json().at("access_token").as_string());

  http::Request profile;
  profile.url = "https://" + std::string(kAuthHost) + "/user";
  profile.headers.add("Authorization", "Bearer " + access_token);
  const http::Response user = services_.http_client().perform(profile);
  if (!user.ok()) throw std::runtime_error("user lookup failed with status " + std::to_string(user.status));

  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = std::string(state.at("client_id").as_string());
  record.user_id = std::string(state.at("user_id").as_string());
  record.connector = kOAuthTestPlugin;
  record.user_identifier = std::string(user.json().at("login").as_string());
  record.auth_string = access_token;
  record.auth_scopes = {"read"};
  return services_.integrations().create_integration(record).user_identifier;
}

std::optional<std::string> OAuthTestPlugin::remove_integration(const std::string& user_identifier,
                                                               const Caller& caller) {
  services_.integrations().delete_integration(caller.client().id, caller.user_id(), kOAuthTestPlugin, user_identifier);
  return std::nullopt;
}

void OAuthTestPlugin::select_integration(const std::string& user_identifier, const Caller& caller) {
  services_.integrations().set_selected_integration(caller.client().id, caller.user_id(), kOAuthTestPlugin,
                                                    user_identifier);
}

json::Value OAuthTestPlugin::get_integration(const std::string& user_identifier, const Caller& caller) {
  const auto record =
      integration_helper()->get_integration_by_name(user_identifier, caller.client().id, caller.user_id());
  json::Array scopes;
  for (const auto& scope : record.auth_scopes) scopes.emplace_back(scope);
  return json::Object{{"user_identifier", record.user_identifier},
                      {"connector", record.connector},
                      {"selected", record.selected},
                      {"auth_scopes", std::move(scopes)}};
}

void add_oauth_test_plugin(server::PluginList& plugins) {
  plugins.add(kOAuthTestPlugin, [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
    return std::make_shared<OAuthTestPlugin>(context);
  });
}

}  // namespace vesk::common::testing
