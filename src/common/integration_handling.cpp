#include "common/integration_handling.hpp"

#include "common/exception.hpp"
#include "common/webhook_target.hpp"
#include "handler/param_names.hpp"
#include "handler/route_handler.hpp"
#include "handler/route_result.hpp"
#include "host/errors.hpp"
#include "host/runtime/detached_step.hpp"
#include "utils/request.hpp"
#include "web/request.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

namespace vesk::common {
namespace {

// The code's exchange, the account look-up and the store's write together.
constexpr std::chrono::seconds kAuthorizationLimit{60};

}  // namespace

json::Value integration_success() {
  json::Object out;
  out["success"] = true;
  return out;
}

json::Value integration_failure(std::string_view message) {
  json::Object out;
  out["success"] = false;
  out["error"] = message;
  return out;
}

json::Value success_or_failure(const std::function<void()>& operation) {
  try {
    operation();
    return integration_success();
  } catch (const std::exception& error) {
    return integration_failure(error.what());
  }
}

void require_redirectable(const std::string& callback_url) {
  if (!is_absolute_http_url(callback_url)) {
    throw host::BadRequestException("callback_url must be an absolute http or https URL");
  }
}

// The incoming request reaches the route as the object itself or as a pointer
// to it, whichever the serving side hands over.
QueryParams callback_query(const handler::RouteArgs& args) {
  const web::Request* request = nullptr;
  if (const handler::ArgValue* arg = args.find(handler::kRequestParam)) {
    request = arg->get<web::Request>();
    if (request == nullptr) {
      if (const auto* pointer = arg->get<web::Request*>()) request = *pointer;
      if (const auto* pointer = arg->get<const web::Request*>()) request = *pointer;
    }
  }
  if (request == nullptr) throw std::logic_error("the authorization callback needs the incoming web request");
  return QueryParams(request->query_params.begin(), request->query_params.end());
}

json::Value initialize_integration(const AuthorizationRequest& request,
                                   const std::function<json::Value(const std::string&)>& start_oauth2,
                                   const std::function<json::Value(const json::Object&)>& configure) {
  if (const auto* oauth2 = std::get_if<Oauth2AuthorizationRequest>(&request); oauth2 && oauth2->auth_type == "oauth2") {
    require_redirectable(oauth2->callback_url);
    json::Object out;
    out["url"] = start_oauth2(oauth2->callback_url);
    return out;
  }
  if (const auto* custom = std::get_if<CustomConfigurationRequest>(&request); custom && custom->auth_type == "custom") {
    json::Object out;
    out["result"] = configure(custom->configuration);
    out["success"] = true;
    return out;
  }
  throw std::invalid_argument("Unsupported integration configuration type: " + auth_type_of(request));
}

handler::RedirectAnswer complete_authorization(const QueryParams& query, helper::IntegrationHelper* states,
                                               const OAuth2ErrorMapping& errors,
                                               const std::function<std::string(const json::Object&)>& on_success) {
  json::Object arguments;
  for (const auto& [name, value] : query) arguments[name] = value;

  const json::Value* state_text = arguments.if_contains("state");
  if (state_text == nullptr || state_text->get_string().empty()) throw InvalidOAuth2StateException();
  // A plugin without a state store never issued a state, so none can be valid.
  if (states == nullptr) throw InvalidOAuth2StateException();
  helper::StateData state = states->get_state_data(state_text->get_string());
  // The browser goes there next, also with an error code.
  require_redirectable(state.callback_url);

  if (const json::Value* error = arguments.if_contains("error"); error != nullptr && !error->get_string().empty()) {
    throw OAuth2CallbackException(errors.get(error->get_string()), state.callback_url);
  }

  try {
    arguments["state"] = std::move(state.state);
    // The state is spent and the code goes to the service next, which spends
    // it too: the account's tokens are fetched and stored whatever became of
    // the browser that brought them, or they would be lost for good.
    const std::string user_identifier = host::runtime::run_detached(
        "exchanging an authorization code and storing the integration", kAuthorizationLimit,
        [&] { return on_success(arguments); });
    std::string target = state.callback_url;
    if (!user_identifier.empty()) target = utils::append_query_param(target, "user_identifier", user_identifier);
    return handler::RedirectAnswer{std::move(target), 307};
  } catch (const std::exception& error) {
    std::throw_with_nested(OAuth2CallbackException(errors.get(typeid(error)), state.callback_url));
  } catch (...) {
    std::throw_with_nested(OAuth2CallbackException(VeskOAuth2ErrorEnum::INTEGRATION_ERROR, state.callback_url));
  }
}

}  // namespace vesk::common
