#include "ruvika/plugin.hpp"

#include "common/exception.hpp"
#include "common/helper/integration_record.hpp"
#include "common/oauth/token_request.hpp"
#include "common/oauth_state.hpp"
#include "handler/plugin.hpp"
#include "host/errors.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/call_time.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"
#include "ruvika/errors.hpp"
#include "ruvika/routes/user.hpp"
#include "ruvika/services/base.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

#include <stdexcept>

namespace vesk::ruvika {
namespace {

// The tenant arrives in the callback's query and goes into an outbound header
// and the stored user identifier: at most this many characters, none of them
// a control character.
constexpr std::size_t kMaxTenantLength = 128;

std::optional<std::string> text_argument(const json::Object& arguments, std::string_view name) {
  const auto* value = arguments.if_contains(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// Refuses a tenant that could change the header it is sent in or the
// identifier it becomes part of.
void check_tenant(const std::string& tenant) {
  if (tenant.size() > kMaxTenantLength) throw std::invalid_argument("Tenant parameter is too long");
  for (const unsigned char c : tenant) {
    if (c < 0x20 || c == 0x7f) throw std::invalid_argument("Tenant parameter holds a control character");
  }
}

http::Response send(http::Client& http, const http::Request& request) {
  try {
    return http.perform(request);
  } catch (const http::TimeoutError&) {
    throw RuvikaRequestError("Ruvika did not answer in time");
  } catch (const http::TransportError&) {
    throw RuvikaRequestError("Ruvika could not be reached");
  }
}

json::Object json_object(const http::Response& response, std::string_view what) {
  try {
    json::Value value = response.json();
    if (value.is_object()) return std::move(value.as_object());
  } catch (const json::ParseError&) {
  }
  throw RuvikaRequestError("Ruvika answered the " + std::string(what) + " with no JSON object");
}

}  // namespace

RuvikaPlugin::RuvikaPlugin(const server::PluginContext& context)
    : common::ThirdPartyIntegrationPlugin({std::string(INTEGRATION_NAME), "0.1.0", "Ruvika API plugin", "//ruvika.png"},
                                          context.router, context.integration_services()),
      settings_(RuvikaSettings::from_config(context.services.config())),
      http_(context.services.shared_http_client()),
      refresher_(std::make_shared<common::oauth::SingleFlightRefresh>(
          context.services.cache(), context.services.integrations(),
          common::oauth::SingleFlightRefreshOptions{.executor = context.services.shared_executor()})) {
  const RouteDeps deps{context.callers(),
                       stored_integration_credentials(context.services.integrations(), default_credentials_), http_,
                       RuvikaRouteSettings{settings_, &context.services.integrations(), refresher_}};
  routes::add_user_routes(*router(), deps);
}

void RuvikaPlugin::with_authentication_scheme(std::shared_ptr<const credentials::RuvikaCredentials> scheme) {
  default_credentials_->set(std::move(scheme));
}

std::string RuvikaPlugin::get_redirect_uri() const { return handler::authorize_redirect_uri(settings_.api_url, name()); }

std::optional<std::string> RuvikaPlugin::initialize_authorization(const std::string& callback_url, const common::Caller& caller) {
  const auto oauth_state = common::OAuthState::of(caller);
  const std::string state = integration_helper()->create_state_hash(oauth_state.args(), callback_url);
  return settings_.authorization_url + "?" +
         http::form_encode({{"response_type", "code"},
                            {"client_id", settings_.client_id},
                            {"redirect_uri", get_redirect_uri()},
                            {"scope", "all"},
                            {"state", state}});
}

json::Value RuvikaPlugin::initialize_custom_configuration(const json::Object&, const common::Caller&) {
  throw host::VeskException("Custom configuration not supported by this plugin", 501);
}

std::string RuvikaPlugin::success_authorize_callback(const json::Object& arguments) {
  const auto tenant = text_argument(arguments, "tenant");
  // Before anything else: no state is read and nothing is sent without a tenant.
  if (!tenant || tenant->empty()) throw host::UnauthorizedException("Tenant parameter missing from callback");
  check_tenant(*tenant);
  const auto state = common::OAuthState::from_callback(arguments);
  const json::Object auth_data = get_token(text_argument(arguments, "code").value_or(""), *tenant);
  const std::string user_identifier =
      get_user_identifier(std::string(auth_data.at("access_token").as_string()), *tenant);

  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = state.client_id;
  record.user_id = state.user_id;
  record.connector = name();
  record.user_identifier = user_identifier;
  record.auth_string = credentials::write_auth_string(auth_data);
  record.auth_scopes = credentials::split_scope(auth_data);
  (void)store()->create_integration(record);
  return user_identifier;
}

json::Object RuvikaPlugin::get_token(const std::string& code, const std::string& tenant) const {
  // The service spends the code as it answers, however late: within an
  // account link, the answer is awaited for as long as the link's step
  // leaves room to look the account up and store it.
  http::Request request = common::oauth::token_request(
      settings_.base_url + "/oauth/token",
      {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", get_redirect_uri()}},
      settings_.client_id, settings_.client_secret,
      http::call_time_within_work(http::kLinkReserve, DEFAULT_TIMEOUT));
  request.headers.set("Tenant", tenant);
  const http::Response response = send(*http_, request);
  if (response.status != 200) {
    throw host::UnauthorizedException("Failed to exchange code for token: " + response.body);
  }
  const json::Object token = json_object(response, "token exchange");
  common::oauth::check_token_answer(token, /*refresh_token_required=*/false);
  return credentials::build_auth_data(token, tenant, common::oauth::now());
}

std::string RuvikaPlugin::get_user_identifier(const std::string& access_token, const std::string& tenant) const {
  http::Request request;
  request.url = settings_.base_url + "/" + settings_.api_version + "/users/me";
  request.headers.set("Authorization", "Bearer " + access_token);
  request.headers.set("Tenant", tenant);
  request.connect_timeout = DEFAULT_TIMEOUT;
  request.timeout = DEFAULT_TIMEOUT;
  const http::Response response = send(*http_, request);
  if (response.status != 200) throw host::UnauthorizedException("Failed to get user info: " + response.body);
  const json::Object user = json_object(response, "user lookup");
  const auto* email = user.if_contains("email");
  if (email == nullptr || !email->is_string() || email->as_string().empty()) {
    throw RuvikaRequestError("Ruvika answered the user lookup without an e-mail address");
  }
  return std::string(email->as_string()) + "_" + tenant;
}

json::Value RuvikaPlugin::show_integration(const host::store::ThirdPartyIntegrationAuth& record) {
  const auto stored = credentials::read_auth_string(record.auth_string);
  if (!common::oauth::needs_renewal(credentials::stored_expiry(stored), common::oauth::now())) {
    return common::helper::integration_record_json(record, record.auth_string);
  }
  const services::RuvikaServiceBase service(credentials::RuvikaCredentials::from_stored(record), settings_, *store(), http_,
                                            *refresher_);
  // A renewal without an access token has stored its answer all the same,
  // but the record is answered as it was read.
  if (!service.refresh_token()) return common::helper::integration_record_json(record, record.auth_string);
  // Read from the store itself: the renewal may have been another server's.
  const auto current =
      store()->get_fresh_integration(record.client_id, record.user_id, record.connector, record.user_identifier);
  if (!current) throw common::IntegrationDoesNotExistException(name(), record.user_identifier);
  return common::helper::integration_record_json(*current, current->auth_string);
}

void add_ruvika_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME), [](const server::PluginContext& context) {
    return std::make_shared<RuvikaPlugin>(context);
  });
}

}  // namespace vesk::ruvika
