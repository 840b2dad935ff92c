#include "common/plugin.hpp"

#include "common/helper/integration_record.hpp"
#include "common/integration_handling.hpp"
#include "handler/header.hpp"
#include "handler/route_result.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "utils/request.hpp"

#include <exception>
#include <stdexcept>

namespace vesk::common {
namespace {

constexpr std::string_view kTokenExpiredMessage = "Token expired and failed to refresh, please re-login";

void log_callback_failure(const std::string& plugin, const OAuth2CallbackException& failure) {
  std::string cause;
  try {
    std::rethrow_if_nested(failure);
  } catch (const std::exception& nested) {
    cause = nested.what();
  } catch (...) {
    cause = "unknown error";
  }
  host::logger("common.plugin")
      ->warn("Authorization callback of {} failed with {}{}{}", plugin, failure.error(), cause.empty() ? "" : ": ",
             cause);
}

}  // namespace

VeskOAuth2ErrorEnum OAuth2ErrorMapping::get(std::string_view error_text) const {
  const auto found = by_text_.find(std::string(error_text));
  return found == by_text_.end() ? VeskOAuth2ErrorEnum::INTEGRATION_ERROR : found->second;
}

VeskOAuth2ErrorEnum OAuth2ErrorMapping::get(const std::type_info& error_class) const {
  const auto found = by_class_.find(std::type_index(error_class));
  return found == by_class_.end() ? VeskOAuth2ErrorEnum::INTEGRATION_ERROR : found->second;
}

const OAuth2ErrorMapping& OAuth2ErrorMapping::standard() {
  static const OAuth2ErrorMapping mapping(
      {{"access_denied", VeskOAuth2ErrorEnum::CANCELLED_ERROR}},
      {{std::type_index(typeid(host::UserAlreadyExistsException)), VeskOAuth2ErrorEnum::USER_DUPLICATE_ERROR}});
  return mapping;
}

ThirdPartyIntegrationPlugin::ThirdPartyIntegrationPlugin(handler::PluginInfo info,
                                                         std::shared_ptr<handler::Router> router)
    : handler::Plugin(std::move(info), std::move(router)) {
  register_integration_routes(*this->router(), *this, IntegrationRouteStyle::kLinkedAccounts);
}

ThirdPartyIntegrationPlugin::ThirdPartyIntegrationPlugin(handler::PluginInfo info,
                                                         std::shared_ptr<handler::Router> router,
                                                         const IntegrationServices& services,
                                                         std::size_t state_token_length,
                                                         std::chrono::seconds state_ttl)
    : ThirdPartyIntegrationPlugin(std::move(info), std::move(router)) {
  store_ = &services.store;
  callers_.emplace(services.clients, services.tokens);
  integration_helper_ = std::make_shared<helper::IntegrationHelper>(name(), services.cache, services.store,
                                                                    services.tokens, services.clients,
                                                                    state_token_length, state_ttl);
}

std::string ThirdPartyIntegrationPlugin::authorize_callback_url() const {
  return handler::authorize_redirect_uri("", name());
}

link_schemes::PluginAuthenticationSchemeResponse ThirdPartyIntegrationPlugin::available_auth_schemes() const {
  return link_schemes::PluginAuthenticationSchemeResponse{{link_schemes::OAuth2AuthenticationScheme()}};
}

json::Value ThirdPartyIntegrationPlugin::handle_initialize_authorization(
    const AuthorizationRequest& request, const handler::ExposedDefaultHeaders& headers) {
  const Caller who = caller(headers);
  return initialize_integration(
      request,
      [&](const std::string& callback_url) {
        const auto url = initialize_authorization(callback_url, who);
        return url ? json::Value(*url) : json::Value(nullptr);
      },
      [&](const json::Object& configuration) { return initialize_custom_configuration(configuration, who); });
}

json::Value ThirdPartyIntegrationPlugin::handle_select_integration(const std::string& user_identifier,
                                                                   const handler::ExposedDefaultHeaders& headers) {
  return success_or_failure([&] { select_integration(user_identifier, caller(headers)); });
}

json::Value ThirdPartyIntegrationPlugin::handle_user_has_integration(const handler::ExposedDefaultHeaders& headers) {
  const auto has = user_has_integration(caller(headers));
  json::Object out;
  out["has_integration"] = has ? json::Value(*has) : json::Value(nullptr);
  return out;
}

json::Value ThirdPartyIntegrationPlugin::handle_remove_integration(const std::string& user_identifier,
                                                                   const handler::ExposedDefaultHeaders& headers) {
  std::optional<std::string> note;
  json::Value answer = success_or_failure([&] { note = remove_integration(user_identifier, caller(headers)); });
  if (note) answer.as_object()["message"] = *note;
  return answer;
}

json::Value ThirdPartyIntegrationPlugin::handle_get_integration(const std::string& user_identifier,
                                                                const handler::ExposedDefaultHeaders& headers) {
  try {
    return get_integration(user_identifier, caller(headers));
  } catch (const ExpiredSignatureError&) {
    return integration_failure(kTokenExpiredMessage);
  } catch (const std::exception& error) {
    return integration_failure(error.what());
  }
}

handler::RouteResult ThirdPartyIntegrationPlugin::handle_callback_route(const QueryParams& query) {
  try {
    return handle_authorize_callback(query);
  } catch (const OAuth2CallbackException& failure) {
    log_callback_failure(name(), failure);
    return handler::RedirectAnswer{utils::append_query_param(failure.callback_url(), "error", failure.error()), 302};
  }
}

handler::RedirectAnswer ThirdPartyIntegrationPlugin::handle_authorize_callback(const QueryParams& query) {
  return complete_authorization(
      query, integration_helper_.get(), oauth2_error_mapping(),
      [this](const json::Object& arguments) { return success_authorize_callback(arguments); });
}

std::optional<std::string> ThirdPartyIntegrationPlugin::initialize_authorization(const std::string&, const Caller&) {
  return std::nullopt;
}

json::Value ThirdPartyIntegrationPlugin::initialize_custom_configuration(const json::Object&, const Caller&) {
  return nullptr;
}

std::string ThirdPartyIntegrationPlugin::success_authorize_callback(const json::Object&) { return {}; }

void ThirdPartyIntegrationPlugin::select_integration(const std::string& user_identifier, const Caller& caller) {
  if (store_ == nullptr) return;
  try {
    store_->set_selected_integration(caller.client().id, caller.user_id(), name(), user_identifier);
  } catch (const host::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(name(), user_identifier));
  }
}

std::optional<bool> ThirdPartyIntegrationPlugin::user_has_integration(const Caller& caller) {
  if (store_ == nullptr) return std::nullopt;
  return store_->has_integration(caller.client().id, caller.user_id(), name());
}

std::optional<std::string> ThirdPartyIntegrationPlugin::remove_integration(const std::string& user_identifier,
                                                                           const Caller& caller) {
  if (store_ == nullptr) return std::nullopt;
  const auto& client = caller.client();
  std::optional<host::store::ThirdPartyIntegrationAuth> record;
  try {
    record = integration_helper_->get_integration_by_name(user_identifier, client.id, caller.user_id());
  } catch (const host::store::CredentialUnreadable& unreadable) {
    // Encrypted under another key, the credential can be neither used nor
    // revoked here: the record goes as asked, and the caller learns why the
    // service still holds the grant.
    delete_read(unreadable.record());
    return "The stored credential could not be decrypted (it was encrypted under another VESK_ENCRYPTION_KEY), so "
           "nothing was revoked at the service";
  }
  return revoke_and_delete(*record);
}

std::optional<std::string> ThirdPartyIntegrationPlugin::revoke_and_delete(
    const host::store::ThirdPartyIntegrationAuth& record) {
  auto note = revoke_before_removal(record);
  delete_revoked(record);
  return note;
}

void ThirdPartyIntegrationPlugin::delete_revoked(const host::store::ThirdPartyIntegrationAuth& record) const {
  std::optional<host::store::ThirdPartyIntegrationAuth> renewed;
  try {
    // Once the service has forgotten the grant, so does the store, even for
    // a requester who left meanwhile: a record of a dead grant helps nobody.
    renewed = host::runtime::run_detached("removing an integration revoked at the service", [&] {
      auto now = store_->delete_integration_holding(record, record.auth_string);
      if (now && !renewal_outlives_revocation()) {
        store_->delete_read_integration(*now);
        now.reset();
      }
      return now;
    });
  } catch (const host::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(name(), record.user_identifier));
  }
  if (renewed) {
    throw host::VeskException("A renewal replaced the credential while the integration was being removed; the "
                              "integration is kept, try removing it again",
                              409);
  }
}

void ThirdPartyIntegrationPlugin::delete_read(const host::store::ThirdPartyIntegrationAuth& record) const {
  try {
    host::runtime::run_detached("removing an integration", [&] { store_->delete_read_integration(record); });
  } catch (const host::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(name(), record.user_identifier));
  }
}

json::Value ThirdPartyIntegrationPlugin::get_integration(const std::string& user_identifier, const Caller& caller) {
  if (store_ == nullptr) return nullptr;
  const auto& client = caller.client();
  if (!client.can_get_integrations) throw host::UnauthorizedException("Client is not authorized to get integrations");
  return show_integration(integration_helper_->get_integration_by_name(user_identifier, client.id, caller.user_id()));
}

std::optional<std::string> ThirdPartyIntegrationPlugin::revoke_before_removal(
    const host::store::ThirdPartyIntegrationAuth&) {
  return std::nullopt;
}

json::Value ThirdPartyIntegrationPlugin::show_integration(const host::store::ThirdPartyIntegrationAuth& record) {
  return helper::integration_record_json(record, std::nullopt);
}

}  // namespace vesk::common
