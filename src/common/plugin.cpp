#include "common/plugin.hpp"

#include "common/webhook_target.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/route_result.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "record/type.hpp"
#include "utils/request.hpp"
#include "web/request.hpp"

#include <exception>
#include <stdexcept>

namespace vesk::common {
namespace {

constexpr std::string_view kTokenExpiredMessage = "Token expired and failed to refresh, please re-login";

json::Value failure(std::string_view message) {
  json::Object out;
  out["success"] = false;
  out["error"] = message;
  return out;
}

json::Value success() {
  json::Object out;
  out["success"] = true;
  return out;
}

// Anything the browser is sent to must be a web address, never a script or a
// relative path of this server.
void require_redirectable(const std::string& callback_url) {
  if (!is_absolute_http_url(callback_url)) {
    throw host::BadRequestException("callback_url must be an absolute http or https URL");
  }
}

// The incoming request reaches the route as the object itself or as a pointer
// to it, whichever the serving side hands over.
QueryParams query_of(const handler::RouteArgs& args) {
  const web::Request* request = nullptr;
  if (const handler::ArgValue* arg = args.find("request")) {
    request = arg->get<web::Request>();
    if (request == nullptr) {
      if (const auto* pointer = arg->get<web::Request*>()) request = *pointer;
      if (const auto* pointer = arg->get<const web::Request*>()) request = *pointer;
    }
  }
  if (request == nullptr) throw std::logic_error("the authorization callback needs the incoming web request");
  return QueryParams(request->query_params.begin(), request->query_params.end());
}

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
          return handle_authorize_callback(query_of(args));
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
  if (const auto* oauth2 = std::get_if<Oauth2AuthorizationRequest>(&request); oauth2 && oauth2->auth_type == "oauth2") {
    require_redirectable(oauth2->callback_url);
    json::Object out;
    out["url"] = initialize_authorization(oauth2->callback_url, headers);
    return out;
  }
  if (const auto* custom = std::get_if<CustomConfigurationRequest>(&request); custom && custom->auth_type == "custom") {
    json::Object out;
    out["result"] = initialize_custom_configuration(custom->configuration, headers);
    out["success"] = true;
    return out;
  }
  throw std::invalid_argument("Unsupported integration configuration type: " + auth_type_of(request));
}

json::Value ThirdPartyIntegrationPlugin::_handle_select_integration(const std::string& user_identifier,
                                                                    const handler::ExposedDefaultHeaders& headers) {
  try {
    select_integration(user_identifier, headers);
    return success();
  } catch (const std::exception& error) {
    return failure(error.what());
  }
}

json::Value ThirdPartyIntegrationPlugin::_handle_user_has_integration(const handler::ExposedDefaultHeaders& headers) {
  json::Object out;
  out["has_integration"] = user_has_integration(headers);
  return out;
}

json::Value ThirdPartyIntegrationPlugin::_handle_remove_integration(const std::string& user_identifier,
                                                                    const handler::ExposedDefaultHeaders& headers) {
  try {
    remove_integration(user_identifier, headers);
    return success();
  } catch (const std::exception& error) {
    return failure(error.what());
  }
}

json::Value ThirdPartyIntegrationPlugin::_handle_get_integration(const std::string& user_identifier,
                                                                 const handler::ExposedDefaultHeaders& headers) {
  try {
    return get_integration(user_identifier, headers);
  } catch (const ExpiredSignatureError&) {
    return failure(kTokenExpiredMessage);
  } catch (const std::exception& error) {
    return failure(error.what());
  }
}

handler::RedirectAnswer ThirdPartyIntegrationPlugin::handle_authorize_callback(const QueryParams& query) {
  json::Object arguments;
  for (const auto& [name, value] : query) arguments[name] = value;

  const json::Value* state_text = arguments.if_contains("state");
  if (state_text == nullptr || state_text->get_string().empty()) throw InvalidOAuth2StateException();
  // A plugin without a state store never issued a state, so none can be valid.
  if (!integration_helper_) throw InvalidOAuth2StateException();
  helper::StateData state = integration_helper_->get_state_data(state_text->get_string());
  // The browser goes there next, also with an error code.
  require_redirectable(state.callback_url);

  if (const json::Value* error = arguments.if_contains("error"); error != nullptr && !error->get_string().empty()) {
    throw OAuth2CallbackException(oauth2_error_mapping().get(error->get_string()), state.callback_url);
  }

  try {
    arguments["state"] = std::move(state.state);
    const std::string user_identifier = success_authorize_callback(arguments);
    std::string target = state.callback_url;
    if (!user_identifier.empty()) target = utils::append_query_param(target, "user_identifier", user_identifier);
    return handler::RedirectAnswer{std::move(target), 307};
  } catch (const std::exception& error) {
    std::throw_with_nested(OAuth2CallbackException(oauth2_error_mapping().get(typeid(error)), state.callback_url));
  } catch (...) {
    std::throw_with_nested(
        OAuth2CallbackException(VeskOAuth2ErrorEnum::INTEGRATION_ERROR, state.callback_url));
  }
}

}  // namespace vesk::common
