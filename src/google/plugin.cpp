#include "google/plugin.hpp"

#include "common/exception.hpp"
#include "common/helper/integration.hpp"
#include "common/helper/integration_record.hpp"
#include "google/auth/auth.hpp"
#include "google/auth/auth_string.hpp"
#include "google/client/api_client.hpp"
#include "google/client/date_time.hpp"
#include "google/client/endpoints.hpp"
#include "google/client/errors.hpp"
#include "google/client/token_endpoint.hpp"
#include "google/client/user_credentials.hpp"
#include "google/client/web_flow.hpp"
#include "handler/header.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "json/members.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

#include "auth/scheme.hpp"

#include <cctype>
#include <exception>
#include <stdexcept>

namespace vesk::google {
namespace {

constexpr client::ApiMethod kUserinfoGet{"GET", "userinfo"};

// The canonical form of a UUID text: 32 hex digits, hyphens anywhere,
// optionally in braces or after "urn:uuid:"; anything else is refused.
std::string canonical_uuid(std::string text) {
  if (text.rfind("urn:", 0) == 0) text.erase(0, 4);
  if (text.rfind("uuid:", 0) == 0) text.erase(0, 5);
  while (!text.empty() && (text.front() == '{' || text.front() == '}')) text.erase(0, 1);
  while (!text.empty() && (text.back() == '{' || text.back() == '}')) text.pop_back();
  std::string hex;
  for (const char c : text) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("badly formed hexadecimal UUID string");
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 32) throw std::invalid_argument("badly formed hexadecimal UUID string");
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string state_text(const json::Object& state, std::string_view name) {
  const auto* value = state.if_contains(name);
  if (value == nullptr || !value->is_string()) {
    throw std::invalid_argument("the OAuth state has no \"" + std::string(name) + "\"");
  }
  return std::string(value->as_string());
}

}  // namespace

const std::vector<std::string>& GoogleApiPlugin::base_scope() {
  static const std::vector<std::string> scope{"openid", "https://www.googleapis.com/auth/userinfo.email",
                                              "https://www.googleapis.com/auth/userinfo.profile"};
  return scope;
}

GoogleApiPlugin::GoogleApiPlugin(const server::PluginContext& context)
    : GoogleApiPlugin(context, {std::string(kName), "0.1.0", "Google API plugin", "//google.png"}, base_scope(),
                      [](const GoogleRoutesContext& c) {
                        return std::make_shared<GoogleApiRoutes>(c.router, c.get_default_auth_scheme,
                                                                 c.client_aware_service, c.verify_token_service,
                                                                 c.third_party_integration_service, c.cache, c.config,
                                                                 c.http);
                      }) {}

GoogleApiPlugin::GoogleApiPlugin(const server::PluginContext& context, handler::PluginInfo info,
                                 std::vector<std::string> scope, const RoutesFactory& make_routes)
    : common::ThirdPartyIntegrationPlugin(std::move(info), context.router),
      config_(context.services.config()),
      third_party_integration_service_(context.services.integrations()),
      http_(context.services.shared_http_client()),
      scope_(std::move(scope)),
      header_helper_(context.services.client_aware_service(), context.services.verify_token_service()) {
  const auto& services = context.services;
  set_integration_helper(std::make_shared<common::helper::IntegrationHelper>(
      name(), services.cache(), services.integrations(), services.verify_token_service(),
      services.client_aware_service(), DEFAULT_TOKEN_LENGTH));
  json::Object web;
  web["client_id"] = config_.get_string("GOOGLE_CLIENT_ID");
  web["client_secret"] = config_.get_string("GOOGLE_CLIENT_SECRET");
  web["auth_uri"] = client::kAuthUri;
  web["token_uri"] = client::kTokenUri;
  client_config_["web"] = std::move(web);
  routes_ = make_routes(GoogleRoutesContext{router(), [this] { return auth_scheme(); },
                                            services.client_aware_service(), services.verify_token_service(),
                                            services.integrations(), services.cache(), config_, http_});
  routes_->_init_routes();
}

void GoogleApiPlugin::with_authentication_scheme(std::shared_ptr<auth::GoogleCredentials> scheme) {
  std::lock_guard lock(auth_scheme_mutex_);
  auth_scheme_ = std::move(scheme);
}

std::shared_ptr<auth::GoogleCredentials> GoogleApiPlugin::auth_scheme() const {
  std::lock_guard lock(auth_scheme_mutex_);
  return auth_scheme_;
}

client::WebFlow GoogleApiPlugin::create_flow(const std::string& redirect_uri) const {
  return client::WebFlow(client::OAuthClientConfig::from_client_config(client_config_), scope_, redirect_uri);
}

std::string GoogleApiPlugin::_get_redirect_uri() const {
  return config_.get_string("VESK_API_URL") + authorize_callback_url();
}

std::string GoogleApiPlugin::initialize_authorization(const std::string& callback_url,
                                                      const handler::ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  const std::string redirect_uri = _get_redirect_uri();
  const std::string state =
      integration_helper()->create_state_hash({{"client_id", client.id}, {"user_id", user_id}}, callback_url);
  return create_flow(redirect_uri)
      .authorization_url(
          {.access_type = "offline", .include_granted_scopes = "false", .prompt = "consent", .state = state});
}

json::Value GoogleApiPlugin::initialize_custom_configuration(const json::Object&,
                                                             const handler::ExposedDefaultHeaders&) {
  throw host::VeskException("Custom configuration not supported by this plugin", 501);
}

std::string GoogleApiPlugin::success_authorize_callback(const json::Object& arguments) {
  const json::Object& state = arguments.at("state").as_object();
  const std::string client_id = state_text(state, "client_id");
  const std::string user_id = state_text(state, "user_id");

  std::optional<std::string> code;
  if (const auto* value = arguments.if_contains("code"); value != nullptr && value->is_string()) {
    code = std::string(value->as_string());
  }
  const client::UserCredentials credentials = create_flow(_get_redirect_uri()).fetch_token(*http_, code);
  const std::string access_token = credentials.token().value_or("");
  const std::string email = _get_google_user_identifier(access_token);

  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = canonical_uuid(client_id);
  record.user_id = canonical_uuid(user_id);
  record.connector = name();
  record.user_identifier = email;
  record.auth_string = auth::write_auth_string(access_token, credentials.refresh_token(), credentials.expiry());
  record.auth_scopes = credentials.scopes();
  (void)third_party_integration_service_.create_integration(record);
  return email;
}

std::string GoogleApiPlugin::_get_google_user_identifier(const std::string& token) const {
  auto credentials = std::make_shared<client::UserCredentials>(client::UserCredentialsData{.token = token});
  const json::Value info = client::ApiClient::build("oauth2", "v2", std::move(credentials), http_)
                               .request(kUserinfoGet, {})
                               .execute();
  const auto* object = info.if_object();
  const auto* email = object != nullptr ? object->if_contains("email") : nullptr;
  if (email == nullptr || !email->is_string()) throw std::runtime_error("Google's user info has no 'email'");
  return std::string(email->as_string());
}

void GoogleApiPlugin::select_integration(const std::string& user_identifier,
                                         const handler::ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  try {
    third_party_integration_service_.set_selected_integration(client.id, user_id, name(), user_identifier);
  } catch (const host::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(name(), user_identifier));
  }
}

bool GoogleApiPlugin::user_has_integration(const handler::ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  return third_party_integration_service_.has_integration(client.id, user_id, name());
}

json::Value GoogleApiPlugin::get_integration(const std::string& user_identifier,
                                             const handler::ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  if (!client.can_get_integrations) throw host::UnauthorizedException("Client is not authorized to get integrations");
  const auto record = integration_helper()->get_integration_by_name(user_identifier, client.id, user_id);
  const auto refreshed = _refresh_integration_auth_token(record);
  return common::helper::integration_record_json(refreshed, refreshed.auth_string);
}

host::store::ThirdPartyIntegrationAuth GoogleApiPlugin::_refresh_integration_auth_token(
    const host::store::ThirdPartyIntegrationAuth& integration) const {
  if (!integration.auth_string) throw vesk::auth::CredentialFormatError("the integration holds no Google credential");
  const auth::GoogleAuthData data = auth::read_auth_string(*integration.auth_string, false);
  std::optional<client::TimePoint> expiry;
  if (data.expiry && !data.expiry->empty()) expiry = client::TimePoint(client::parse_iso8601(*data.expiry).utc());
  const json::Object& web = client_config_.at("web").as_object();
  client::UserCredentials credentials({.token = data.access_token,
                                       .refresh_token = data.refresh_token,
                                       .token_uri = json::text_member(web, "token_uri"),
                                       .client_id = json::text_member(web, "client_id"),
                                       .client_secret = json::text_member(web, "client_secret"),
                                       .expiry = expiry,
                                       .scopes = integration.auth_scopes});
  if (credentials.valid() && !credentials.expired()) return integration;
  try {
    credentials.refresh(*http_);
    const std::string auth_string =
        auth::write_auth_string(credentials.token().value_or(""), credentials.refresh_token(), credentials.expiry());
    return third_party_integration_service_.update_integration_auth(integration, auth_string, credentials.scopes());
  } catch (const std::exception& error) {
    // The caller still gets the stored record; its old token may work or not.
    host::logger("google")->warn("Error refreshing token {}", error.what());
  }
  return integration;
}

void GoogleApiPlugin::_revoke_google_access_token(const std::string& token) const {
  // Google's answer does not change the outcome: an already revoked token is
  // as good as a revoked one.
  (void)client::revoke_token(*http_, token);
}

void GoogleApiPlugin::remove_integration(const std::string& user_identifier,
                                         const handler::ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  try {
    const auto record = integration_helper()->get_integration_by_name(user_identifier, client.id, user_id);
    if (!record.auth_string) throw vesk::auth::CredentialFormatError("missing key: 'access_token'");
    const auth::GoogleAuthData data = auth::read_auth_string(*record.auth_string, false);
    if (!data.access_token) throw vesk::auth::CredentialFormatError("missing key: 'access_token'");
    _revoke_google_access_token(*data.access_token);
    third_party_integration_service_.delete_integration(client.id, user_id, name(), record.user_identifier);
  } catch (const client::GoogleApiError& error) {
    if (error.google_status() == 404) return;
    throw;
  } catch (const host::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(name(), user_identifier));
  }
}

void add_google_plugin(server::PluginList& plugins) {
  plugins.add(std::string(GoogleApiPlugin::kName),
              [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
                return std::make_shared<GoogleApiPlugin>(context);
              });
}

}  // namespace vesk::google
