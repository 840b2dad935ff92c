#include "google/plugin.hpp"

#include "common/exception.hpp"
#include "common/helper/integration.hpp"
#include "common/helper/integration_record.hpp"
#include "common/oauth/token_refresh.hpp"
#include "common/oauth_state.hpp"
#include "google/credentials/auth.hpp"
#include "google/credentials/auth_string.hpp"
#include "google/credentials/stored_renewal.hpp"
#include "google/client/api_client.hpp"
#include "google/client/date_time.hpp"
#include "google/client/endpoints.hpp"
#include "google/client/errors.hpp"
#include "google/client/token_endpoint.hpp"
#include "google/client/user_credentials.hpp"
#include "google/client/web_flow.hpp"
#include "google/constants.hpp"
#include "google/routes/user.hpp"
#include "handler/header.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

#include "credentials/scheme.hpp"

#include <exception>
#include <stdexcept>

namespace vesk::google {
namespace {

constexpr client::ApiMethod kUserinfoGet{"GET", "userinfo"};

}  // namespace

const std::vector<std::string>& GoogleApiPlugin::base_scope() {
  static const std::vector<std::string> scope{"openid", "https://www.googleapis.com/auth/userinfo.email",
                                              "https://www.googleapis.com/auth/userinfo.profile"};
  return scope;
}

GoogleApiPlugin::GoogleApiPlugin(const server::PluginContext& context)
    : GoogleApiPlugin(context, {std::string(INTEGRATION_NAME), "0.1.0", "Google API plugin", "//google.png"},
                      base_scope(), routes::add_user_routes) {}

GoogleApiPlugin::GoogleApiPlugin(const server::PluginContext& context, handler::PluginInfo info,
                                 std::vector<std::string> scope, const AddRoutes& add_routes)
    : common::ThirdPartyIntegrationPlugin(std::move(info), context.router, context.integration_services(),
                                          DEFAULT_TOKEN_LENGTH),
      settings_(GoogleSettings::from_config(context.services.config())),
      http_(context.services.shared_http_client()),
      scope_(std::move(scope)),
      refresher_(std::make_shared<common::oauth::SingleFlightRefresh>(
          context.services.cache(), context.services.integrations(),
          common::oauth::SingleFlightRefreshOptions{.executor = context.services.shared_executor()})) {
  const RouteDeps deps{context.callers(),
                       stored_integration_credentials(context.services.integrations(), name(),
                                                      default_credentials_, settings_.client, refresher_),
                       http_, settings_};
  add_routes(*router(), deps);
}

void GoogleApiPlugin::with_authentication_scheme(std::shared_ptr<credentials::GoogleCredentials> scheme) {
  default_credentials_->set(std::move(scheme));
}

std::shared_ptr<credentials::GoogleCredentials> GoogleApiPlugin::auth_scheme() const { return default_credentials_->get(); }

client::WebFlow GoogleApiPlugin::create_flow(const std::string& redirect_uri) const {
  return client::WebFlow(
      client::OAuthClientConfig{settings_.client->client_id, settings_.client->client_secret, std::string(client::kAuthUri),
                                std::string(client::kTokenUri)},
      scope_, redirect_uri);
}

std::string GoogleApiPlugin::get_redirect_uri() const {
  return handler::authorize_redirect_uri(settings_.api_url, name());
}

std::optional<std::string> GoogleApiPlugin::initialize_authorization(const std::string& callback_url,
                                                                     const common::Caller& caller) {
  const auto oauth_state = common::OAuthState::of(caller);
  const std::string redirect_uri = get_redirect_uri();
  const std::string state = integration_helper()->create_state_hash(oauth_state.args(), callback_url);
  return create_flow(redirect_uri)
      .authorization_url(
          {.access_type = "offline", .include_granted_scopes = "false", .prompt = "consent", .state = state});
}

json::Value GoogleApiPlugin::initialize_custom_configuration(const json::Object&, const common::Caller&) {
  throw host::VeskException("Custom configuration not supported by this plugin", 501);
}

std::string GoogleApiPlugin::success_authorize_callback(const json::Object& arguments) {
  const auto state = common::OAuthState::from_callback(arguments);

  std::optional<std::string> code;
  if (const auto* value = arguments.if_contains("code"); value != nullptr && value->is_string()) {
    code = std::string(value->as_string());
  }
  const client::UserCredentials credentials = create_flow(get_redirect_uri()).fetch_token(*http_, code);
  const std::string access_token = credentials.token().value_or("");
  const std::string email = get_google_user_identifier(access_token);

  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = state.client_id;
  record.user_id = state.user_id;
  record.connector = name();
  record.user_identifier = email;
  record.auth_string = credentials::write_auth_string(access_token, credentials.refresh_token(), credentials.expiry());
  record.auth_scopes = credentials.scopes();
  (void)store()->create_integration(record);
  return email;
}

std::string GoogleApiPlugin::get_google_user_identifier(const std::string& token) const {
  auto credentials = std::make_shared<client::UserCredentials>(client::UserCredentialsData{.token = token});
  const json::Value info = client::ApiClient::build("oauth2", "v2", std::move(credentials), http_)
                               .request(kUserinfoGet, {})
                               .execute();
  const auto* object = info.if_object();
  const auto* email = object != nullptr ? object->if_contains("email") : nullptr;
  if (email == nullptr || !email->is_string()) throw std::runtime_error("Google's user info has no 'email'");
  return std::string(email->as_string());
}

json::Value GoogleApiPlugin::show_integration(const host::store::ThirdPartyIntegrationAuth& record) {
  const auto refreshed = refresh_integration_auth_token(record);
  return common::helper::integration_record_json(refreshed, refreshed.auth_string);
}

host::store::ThirdPartyIntegrationAuth GoogleApiPlugin::refresh_integration_auth_token(
    const host::store::ThirdPartyIntegrationAuth& integration) const {
  if (!integration.auth_string) throw vesk::credentials::CredentialFormatError("the integration holds no Google credential");
  const credentials::GoogleAuthData data = credentials::read_auth_string(*integration.auth_string, false);
  std::optional<client::TimePoint> expiry;
  if (data.expiry && !data.expiry->empty()) expiry = client::TimePoint(client::parse_iso8601(*data.expiry).utc());
  client::UserCredentials credentials({.token = data.access_token,
                                       .refresh_token = data.refresh_token,
                                       .token_uri = std::string(client::kTokenUri),
                                       .client_id = settings_.client->client_id,
                                       .client_secret = settings_.client->client_secret,
                                       .expiry = expiry,
                                       .scopes = integration.auth_scopes});
  if (credentials.valid() && !credentials.expired()) return integration;
  try {
    return credentials::renew_stored_token(integration, *http_, *settings_.client, *refresher_);
  } catch (const host::runtime::WorkStopped&) {
    throw;
  } catch (const std::exception& error) {
    // Whatever Google said, a grant it refused included: the reader gets the
    // stored record, unchanged, with its old tokens; the routes tell a caller
    // whose grant is gone to link the account again.
    host::logger("google")->warn("Error refreshing token {}", error.what());
  }
  return integration;
}

std::optional<std::string> GoogleApiPlugin::revoke_before_removal(
    const host::store::ThirdPartyIntegrationAuth& record) {
  if (!record.auth_string) throw vesk::credentials::CredentialFormatError("missing key: 'access_token'");
  const json::Value data = json::parse(*record.auth_string);
  const json::Object* members = data.if_object();
  if (members == nullptr) throw vesk::credentials::CredentialFormatError("a Google auth string must be a JSON object");
  // A record without the member is malformed and kept; one whose token is
  // null holds nothing Google could revoke, and goes.
  const std::optional<std::string> token = credentials::read_text_or_null(*members, "access_token", true);
  if (!token) return std::nullopt;
  // Google's answer does not decide the removal: the user asked for the link
  // to end here, and a token Google refuses to revoke (one already revoked or
  // expired, or Google failing) is no reason to keep a record of it. Only a
  // revocation that could not be sent at all fails the removal, and the
  // record stays for another try.
  const http::Response answer = client::revoke_token(*http_, *token);
  if (!answer.ok()) {
    host::logger("google")->warn("Google refused to revoke the token of a removed integration (status {})",
                                 answer.status);
  }
  return std::nullopt;
}

void add_google_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME),
              [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
                return std::make_shared<GoogleApiPlugin>(context);
              });
}

}  // namespace vesk::google
