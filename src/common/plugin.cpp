#include "common/plugin.hpp"

#include "common/integration_handling.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/route_result.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "record/type.hpp"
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
  register_integration_routes();
}

void ThirdPartyIntegrationPlugin::register_integration_routes() {
  using handler::ExposedDefaultHeaders;
  using handler::make_route;
  using handler::param;
  handler::Router& table = *router();
  const std::string with_user(INTEGRATIONS_WITH_USER_PATH);

  (void)table.post("/integrations")(make_route(
      "_handle_initialize_authorization", "Handle integration initialization request.",
      [this](const AuthorizationRequest& request, const ExposedDefaultHeaders& headers) {
        return _handle_initialize_authorization(request, headers);
      },
      {param("request"), param("headers")}));
  (void)table.post(with_user)(make_route(
      "_handle_select_integration", "Handle integration selection request.",
      [this](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
        return _handle_select_integration(user_identifier, headers);
      },
      {param("user_identifier"), param("headers")}));
  (void)table.get("/integration-exists")(make_route(
      "_handle_user_has_integration", "Handle user integration existence check.",
      [this](const ExposedDefaultHeaders& headers) { return _handle_user_has_integration(headers); },
      {param("headers")}));
  (void)table.del(with_user)(make_route(
      "_handle_remove_integration", "Handle integration removal request.",
      [this](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
        return _handle_remove_integration(user_identifier, headers);
      },
      {param("user_identifier"), param("headers")}));
  (void)table.get(with_user)(make_route(
      "_handle_get_integration", "Handle get integration request.",
      [this](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
        return _handle_get_integration(user_identifier, headers);
      },
      {param("user_identifier"), param("headers")}));

  // The answer is a JSON Schema document: its keywords ("anyOf",
  // "additionalProperties") must reach the caller as written.
  auto auth_schema = make_route(
      "auth_schema", "Handle authentication schema request.",
      [this](const ExposedDefaultHeaders&) { return json::Value(available_auth_schemes().serialize_model()); },
      {param("headers")});
  (void)table.get("/auth-schema")(
      handler::mark_public(handler::exclude_from_mcp(handler::keep_keys(std::move(auth_schema)))));

  auto callback = std::make_shared<handler::RouteHandler>(
      "success_authorize_callback", "Handle successful authorization callback.",
      std::vector<handler::Param>{{"request", record::Type::opaque("Request"), std::nullopt}}, std::nullopt,
      [this](const handler::RouteArgs& args) -> handler::RouteResult {
        try {
          return handle_authorize_callback(callback_query(args));
        } catch (const OAuth2CallbackException& failure) {
          // The browser is on its way back from the provider: it goes on to the
          // caller's page with the code, not to an error page of this server.
          log_callback_failure(name(), failure);
          return handler::RedirectAnswer{
              utils::append_query_param(failure.callback_url(), "error", failure.error()), 302};
        }
      });
  (void)table.get("/success-authorize-callback")(handler::mark_public(std::move(callback)));
}

std::string ThirdPartyIntegrationPlugin::authorize_callback_url() const {
  return "/connectors/" + name() + "/success-authorize-callback";
}

auth::PluginAuthenticationSchemeResponse ThirdPartyIntegrationPlugin::available_auth_schemes() const {
  return auth::PluginAuthenticationSchemeResponse{{auth::OAuth2AuthenticationScheme()}};
}

json::Value ThirdPartyIntegrationPlugin::_handle_initialize_authorization(
    const AuthorizationRequest& request, const handler::ExposedDefaultHeaders& headers) {
  return initialize_integration(
      request,
      [&](const std::string& callback_url) { return json::Value(initialize_authorization(callback_url, headers)); },
      [&](const json::Object& configuration) { return initialize_custom_configuration(configuration, headers); });
}

json::Value ThirdPartyIntegrationPlugin::_handle_select_integration(const std::string& user_identifier,
                                                                    const handler::ExposedDefaultHeaders& headers) {
  return success_or_failure([&] { select_integration(user_identifier, headers); });
}

json::Value ThirdPartyIntegrationPlugin::_handle_user_has_integration(const handler::ExposedDefaultHeaders& headers) {
  json::Object out;
  out["has_integration"] = user_has_integration(headers);
  return out;
}

json::Value ThirdPartyIntegrationPlugin::_handle_remove_integration(const std::string& user_identifier,
                                                                    const handler::ExposedDefaultHeaders& headers) {
  return success_or_failure([&] { remove_integration(user_identifier, headers); });
}

json::Value ThirdPartyIntegrationPlugin::_handle_get_integration(const std::string& user_identifier,
                                                                 const handler::ExposedDefaultHeaders& headers) {
  try {
    return get_integration(user_identifier, headers);
  } catch (const ExpiredSignatureError&) {
    return integration_failure(kTokenExpiredMessage);
  } catch (const std::exception& error) {
    return integration_failure(error.what());
  }
}

handler::RedirectAnswer ThirdPartyIntegrationPlugin::handle_authorize_callback(const QueryParams& query) {
  return complete_authorization(
      query, integration_helper_.get(), oauth2_error_mapping(),
      [this](const json::Object& arguments) { return success_authorize_callback(arguments); });
}

}  // namespace vesk::common
