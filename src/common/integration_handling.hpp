#pragma once
// What the integration route functions do around a plugin's own operations,
// shared by every plugin base that serves those routes, so that answers,
// checks and the OAuth callback behave alike whichever base a plugin uses.

#include "common/helper/integration.hpp"
#include "common/plugin.hpp"
#include "common/requests.hpp"
#include "json/json.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace vesk::handler {
class RouteArgs;
struct RedirectAnswer;
}  // namespace vesk::handler

namespace vesk::common {

// {"success": true}
[[nodiscard]] json::Value integration_success();
// {"success": false, "error": message}
[[nodiscard]] json::Value integration_failure(std::string_view message);

// {"success": true} when `operation` returns, {"success": false, "error": what}
// when it throws.
[[nodiscard]] json::Value success_or_failure(const std::function<void()>& operation);

// Anything the browser is sent to must be a web address, never a script or a
// relative path of this server: BadRequestException (400) otherwise.
void require_redirectable(const std::string& callback_url);

// The query of the incoming request handed to the callback route.
[[nodiscard]] QueryParams callback_query(const handler::RouteArgs& args);

// {"url": start_oauth2(callback_url)} for an OAuth 2.0 request (a callback_url
// that is not an absolute http(s) URL is refused with 400), or
// {"result": configure(configuration), "success": true} for a configuration.
[[nodiscard]] json::Value initialize_integration(
    const AuthorizationRequest& request, const std::function<json::Value(const std::string&)>& start_oauth2,
    const std::function<json::Value(const json::Object&)>& configure);

// The OAuth callback: redeems the state through `states`, hands the query
// (the decoded state under "state") to `on_success`, and answers a 307
// redirect to the caller's callback URL with "user_identifier" added when
// `on_success` names one. InvalidOAuth2StateException for a missing or spent
// state; OAuth2CallbackException (the failure nested) for a provider error or
// a failure of `on_success`, its code from `errors`. With a null `states` the
// plugin never issued a state, so any state is invalid.
[[nodiscard]] handler::RedirectAnswer complete_authorization(
    const QueryParams& query, helper::IntegrationHelper* states, const OAuth2ErrorMapping& errors,
    const std::function<std::string(const json::Object&)>& on_success);

}  // namespace vesk::common
