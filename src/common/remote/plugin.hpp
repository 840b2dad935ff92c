#pragma once
// The base of plugins whose operations come from a remote tool catalogue.
// Constructing it registers the plugin's own integration routes; the
// catalogue (tool key -> {"name", "description", "input_schema"}) is loaded
// later, in the background, and every tool becomes a POST route at "/" + key
// whose request record is made from the tool's JSON Schema.
//
//   POST   /integrations                     start (OAuth 2.0 or configuration)
//   GET    /integration-exists               check
//   GET    /auth-schema                      public (and an MCP tool)
//   POST   /integrations/{user_identifier}   select
//   DELETE /integrations/{user_identifier}   remove
//   GET    /integrations/{user_identifier}   get ("No Integration Found" on any failure)
//   GET    /success-authorize-callback       public: the provider's redirect
//   POST   /<tool key>                       one per tool, once loaded
//
// Loads are single-flight: whoever asks while one runs waits for it instead of
// starting another. A tool key becomes a route only when it is made of
// lower-case letters, digits and "_" and names no route or route function the
// plugin already has that is not a tool route; a refused key, or a tool whose
// schema cannot be made into a record, is skipped with a warning naming it and
// the others still load.

#include "common/exception.hpp"
#include "common/helper/integration.hpp"
#include "common/link_schemes/schemes.hpp"
#include "common/plugin.hpp"
#include "common/requests.hpp"
#include "handler/plugin.hpp"
#include "handler/router.hpp"
#include "handler/web/remote_tools.hpp"
#include "host/runtime/future.hpp"
#include "host/runtime/mutex.hpp"
#include "json/json.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::handler {
struct ExposedDefaultHeaders;
struct RedirectAnswer;
}  // namespace vesk::handler

namespace vesk::host::runtime {
class Executor;
}

namespace vesk::common::remote {

class RemoteServerPlugin : public handler::Plugin,
                           public common::IntegrationEndpoints,
                           public handler::RemoteToolsPlugin,
                           public std::enable_shared_from_this<RemoteServerPlugin> {
 public:
  // Registers the integration routes on `router`. Loads nothing: the plugin
  // must be fully built before its catalogue operations run, so whoever made
  // it starts the load (start_tool_load) or lets the serving handlers ask.
  // `callers` resolves who each request acts for; a plugin without one keeps
  // no accounts of its own.
  RemoteServerPlugin(handler::PluginInfo info, std::shared_ptr<handler::Router> router,
                     std::optional<CallerResolver> callers = std::nullopt);
  ~RemoteServerPlugin() override = default;

  // Schedules one catalogue load on `executor` and returns at once. The plugin
  // must be owned by a shared_ptr; the job keeps it alive until it is done.
  void start_tool_load(host::runtime::Executor& executor);

  // True when the catalogue holds a tool, loading it first while it is empty
  // (or waiting for the load already running). A failed load is logged and
  // answered false; the next call tries again.
  [[nodiscard]] bool ensure_tools_loaded() override;

  // One load: fetches the catalogue, merges it into the tools (a key already
  // there takes the new description) and (re)registers a route for every
  // tool. Answers the catalogue, or none when the fetch failed (logged).
  std::optional<json::Object> generate_tools();

  // A snapshot of the catalogue.
  [[nodiscard]] json::Object tools() const;
  [[nodiscard]] bool has_tools() const;
  // The tool keys that are served as routes, in registration order.
  [[nodiscard]] std::vector<std::string> tool_route_keys() const;

  [[nodiscard]] common::IntegrationEndpoints* integration_endpoints() override { return this; }
  [[nodiscard]] handler::RemoteToolsPlugin* remote_tools() override { return this; }
  [[nodiscard]] const std::string& integration_name() const override { return name(); }

  // One OAuth 2.0 scheme unless the plugin says otherwise.
  [[nodiscard]] link_schemes::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // Route functions (also what the MCP integration tools may call).
  // {"url": ...} for OAuth 2.0 (a callback_url that is not an absolute
  // http(s) URL is refused with 400: the browser is sent there later), or
  // {"result": ..., "success": true} for a configuration.
  [[nodiscard]] json::Value handle_initialize_authorization(const AuthorizationRequest& request,
                                                            const handler::ExposedDefaultHeaders& headers) override;
  // {"has_integration": ...}
  [[nodiscard]] json::Value handle_user_has_integration(const handler::ExposedDefaultHeaders& headers) override;
  // {"success": true} or {"success": false, "error": message}; never fail.
  [[nodiscard]] json::Value handle_select_integration(const std::string& user_identifier,
                                                      const handler::ExposedDefaultHeaders& headers) override;
  [[nodiscard]] json::Value handle_remove_integration(const std::string& user_identifier,
                                                      const handler::ExposedDefaultHeaders& headers) override;
  // The plugin's value, or {"success": false, "error": "No Integration Found"}.
  [[nodiscard]] json::Value handle_get_integration(const std::string& user_identifier,
                                                   const handler::ExposedDefaultHeaders& headers) override;
  // The callback route answers handle_authorize_callback's redirect.
  [[nodiscard]] handler::RouteResult handle_callback_route(const QueryParams& query) override;
  // The public OAuth callback: redeems the state, hands the query (with the
  // decoded state under "state") to success_authorize_callback and answers a
  // 307 redirect to the caller's callback URL with "user_identifier" added.
  // InvalidOAuth2StateException for a missing or spent state;
  // OAuth2CallbackException for a provider error or a failure of the plugin.
  [[nodiscard]] handler::RedirectAnswer handle_authorize_callback(const QueryParams& query);

  // The caller of one request, resolved at most once however many operations
  // ask.
  [[nodiscard]] Caller caller(const handler::ExposedDefaultHeaders& headers) const {
    return Caller(callers_ ? &*callers_ : nullptr, headers);
  }

  // The plugin's integration operations.
  // The authorization URL, or whatever else the plugin answers under "url".
  [[nodiscard]] virtual json::Value initialize_authorization(const std::string& callback_url, const Caller& caller) = 0;
  [[nodiscard]] virtual json::Value initialize_custom_configuration(const json::Object& configuration,
                                                                    const Caller& caller) = 0;
  // `arguments`: every query parameter by name (text), "state" holding the
  // decoded state object. Answers the linked account's identifier, or "".
  [[nodiscard]] virtual std::string success_authorize_callback(const json::Object& arguments) = 0;
  virtual void remove_integration(const std::string& user_identifier, const Caller& caller) = 0;
  [[nodiscard]] virtual bool user_has_integration(const Caller& caller) = 0;
  virtual void select_integration(const std::string& user_identifier, const Caller& caller) = 0;
  [[nodiscard]] virtual json::Value get_integration(const std::string& user_identifier, const Caller& caller) = 0;

  // The plugin's catalogue operations. fetch_tools answers tool key ->
  // {"name", "description", "input_schema"} (empty when there are none) or
  // throws. execute_tool runs a tool by its full name; `caller` is null when
  // the call carried no headers.
  [[nodiscard]] virtual json::Object fetch_tools() = 0;
  [[nodiscard]] virtual json::Value execute_tool(const std::string& tool_name, const json::Object& arguments,
                                                 const Caller* caller) = 0;
  // How long one tool call may work, when the catalogue's service gives its
  // tools a time of their own; none: as long as any request.
  [[nodiscard]] virtual std::optional<std::chrono::milliseconds> tool_time_limit() const { return std::nullopt; }

  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  [[nodiscard]] const std::shared_ptr<helper::IntegrationHelper>& integration_helper() const noexcept {
    return integration_helper_;
  }

  // Lower-case letters, digits and "_", at least one.
  [[nodiscard]] static bool is_servable_tool_key(std::string_view key) noexcept;

 protected:
  void set_base_url(std::string base_url) { base_url_ = std::move(base_url); }
  void set_integration_helper(std::shared_ptr<helper::IntegrationHelper> helper) {
    integration_helper_ = std::move(helper);
  }
  [[nodiscard]] virtual const OAuth2ErrorMapping& oauth2_error_mapping() const {
    return OAuth2ErrorMapping::standard();
  }

 private:
  void load_single_flight();
  // Registers a route per catalogue entry; `catalogue` is a snapshot.
  void set_routes(const json::Object& catalogue);
  // Why `key` may not become a route, or nothing.
  [[nodiscard]] std::optional<std::string> refusal_of(const std::string& key) const;

  std::optional<CallerResolver> callers_;
  std::string base_url_;
  std::shared_ptr<helper::IntegrationHelper> integration_helper_;

  mutable host::runtime::SharedThreadMutex tools_mutex_;

  // Set once a load has put the tool routes on the router (the catalogue is

  // filled before that, so it cannot tell).

  std::atomic<bool> routes_ready_{false};
  json::Object tools_ VESK_GUARDED_BY(tools_mutex_);
  // Keys served as tool routes (their path is "/" + key).
  std::vector<std::string> tool_route_keys_ VESK_GUARDED_BY(tools_mutex_);
  std::set<std::string> tool_route_key_set_ VESK_GUARDED_BY(tools_mutex_);

  // The load running now, if any; every caller waits on it.
  host::runtime::ThreadMutex flight_mutex_;
  host::runtime::Future<void> flight_ VESK_GUARDED_BY(flight_mutex_);
};

}  // namespace vesk::common::remote
