#pragma once
// The host's MCP plugin handler. For every plugin it mounts the plugin's MCP
// application at "/" + plugin name (endpoint "/" + plugin name + "/mcp") and
// makes the plugin's tools: the two integration tools first, then one tool per
// route, named plugin name + "_" + route function name, that completes the
// caller's headers, runs the API-key check unless the route is public,
// rebuilds the route's arguments and answers the route's own envelope.
// A remote tool-catalogue plugin gets its tools once its catalogue is loaded,
// on the executor.

#include "handler/api_key/api_key.hpp"
#include "handler/deferred_routes.hpp"
#include "handler/interface.hpp"
#include "handler/mcp/mcp_generator.hpp"
#include "handler/plugin.hpp"
#include "handler/route_handler.hpp"
#include "handler/router.hpp"
#include "json/json.hpp"
#include "mcp_sign_in/header_manager.hpp"
#include "mcp_sign_in/token_mapper.hpp"
#include "record/field.hpp"
#include "record/record_type.hpp"
#include "record/type.hpp"

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::host::identity {
class VerifyTokenService;
}  // namespace vesk::host::identity

namespace vesk::host::runtime {
class Executor;
class VerifiedOwner;
}

namespace vesk::mcp_protocol {
class Context;
struct ToolParameter;
}  // namespace vesk::mcp_protocol

namespace vesk::handler::mcp {

struct McpHandlerOptions {
  // The central OAuth application (present when sign-in is configured).
  std::shared_ptr<web::App> oauth_app;
  // The check every tool of a route not marked public runs; null: none.
  std::shared_ptr<const AuthenticationSchema> authentication_schema;
  // Mints platform headers for signed-in callers without an API key; null: never.
  std::shared_ptr<mcp_sign_in::TokenMapper> token_mapper;
  std::string mcp_name = "vesk";
  // Handed to the servers' token verifier with the authentication schema.
  const host::identity::VerifyTokenService* verify_token_service = nullptr;
  // Runs the deferred tool creation of remote tool-catalogue plugins.
  std::shared_ptr<host::runtime::Executor> executor;
};

// What a tool needs besides its route: the parameters the tool shows and the
// record its arguments are validated into.
struct ToolParameters {
  std::vector<mcp_protocol::ToolParameter> wrapper_signature_params;
  std::vector<record::FieldSpec> validation_fields;
};

// What every route tool of a handler shares; tools hold it, not the handler.
struct ToolEnvironment {
  std::shared_ptr<const AuthenticationSchema> authentication_schema;
  std::shared_ptr<const mcp_sign_in::VeskHeaderManager> header_manager;
};

// Where a route's argument for one of its parameters comes from, settled when
// its tool is made rather than on every call.
enum class ArgumentSource : std::uint8_t {
  none,             // the route's own context: the tool gives it nothing
  headers,          // the caller's completed headers
  record,           // the tool's argument, as the route's record
  filtered_record,  // the tool's argument through a copy without some fields,
                    // validated again so the route's record fills their defaults
  value,            // the tool's argument as it is
};

// The tool function of one route, made once at tool creation.
struct RouteTool {
  std::string name;
  RouteHandlerPtr handler;
  record::RecordTypePtr validation_model;
  std::vector<mcp_protocol::ToolParameter> parameters;
  std::vector<ArgumentSource> sources;  // one per parameter of the route, in its order
};

// A plugin handler of its own kind: it serves no HTTP routes of a plugin, so it
// takes nothing of the HTTP handler base but the answer wrapper.
class McpWebAppHandler : public PluginHandler {
 public:
  // The first path segments whose routes never become tools.
  static constexpr std::string_view excluded_endpoints[] = {"integrations", "integration-exists",
                                                            "success-authorize-callback"};

  // Throws std::invalid_argument without an application.
  McpWebAppHandler(std::shared_ptr<web::App> app, mcp_sign_in::McpServers mcps, mcp_sign_in::McpApps mcp_apps, McpHandlerOptions options = {});
  // Waits for deferred tool creation still running: it uses this handler.
  ~McpWebAppHandler() override;
  McpWebAppHandler(const McpWebAppHandler&) = delete;
  McpWebAppHandler& operator=(const McpWebAppHandler&) = delete;

  // Sets the plugin up: mounts its MCP application and makes its tools (at
  // once, or on the executor for a remote tool-catalogue plugin, which must
  // then outlive this handler). Throws when the plugin has no MCP
  // application, when two of its routes would give one tool name, and for
  // failures outside the per-route guard.
  void initialize_plugin(Plugin& plugin) override;
  // Applied to every tool of a route not marked public; may be null.
  [[nodiscard]] const std::shared_ptr<const AuthenticationSchema>& authentication_schema() const noexcept {
    return options_.authentication_schema;
  }

  [[nodiscard]] const mcp_sign_in::McpServers& mcps() const noexcept { return mcps_; }
  [[nodiscard]] const mcp_sign_in::McpApps& mcp_apps() const noexcept { return mcp_apps_; }
  [[nodiscard]] const std::shared_ptr<web::App>& oauth_app() const noexcept { return options_.oauth_app; }
  [[nodiscard]] const std::string& mcp_name() const noexcept { return options_.mcp_name; }
  [[nodiscard]] const std::shared_ptr<const mcp_sign_in::VeskHeaderManager>& header_manager() const noexcept {
    return header_manager_;
  }

  // Makes every tool of the plugin on its server: the integration tools, then
  // one per compatible route. The set-up calls it, at once or deferred.
  void create_tools(Plugin& plugin);

  // The tool of one route, or none when the route cannot or must not be one.
  // Throws for a parameter that is neither of an excluded kind nor a record.
  [[nodiscard]] static std::optional<RouteTool> create_tool_wrapper(const std::string& name,
                                                                    const RouteHandlerPtr& handler);
  [[nodiscard]] static bool is_invalid_mcp_tool(const RouteHandler& handler);
  [[nodiscard]] static bool has_unsupported_mcp_request_parameters(const RouteHandler& handler);
  // A required field of an unsupported kind in the record or in a record it
  // holds (directly, or as a direct type argument of a field's type).
  [[nodiscard]] static bool check_mcp_request_parameter(const record::RecordType& model_type);
  [[nodiscard]] static ToolParameters process_handler_parameters(const RouteHandler& handler);
  // The record itself, or a copy named <name>McpFiltered without its optional
  // fields of an unsupported kind.
  [[nodiscard]] static record::Type process_record_model_for_mcp(const record::Type& model_type);
  // Uploaded files, bytes and classes without a JSON form, at any depth of
  // type arguments.
  [[nodiscard]] static bool is_excluded_mcp_request_field(const record::Type& param_type);
  // The header record, web requests and responses, background work.
  [[nodiscard]] static bool is_excluded_parameter(const std::optional<record::Type>& param_type);

  // One call of a route tool (see the class comment). Failures of header
  // completion and of the API-key check leave it; invalid arguments and route
  // failures become {"error": message}.
  [[nodiscard]] static json::Value call_tool(const ToolEnvironment& environment, const RouteTool& tool,
                                             mcp_protocol::Context& ctx, const json::Object& kwargs);
  // The route's arguments by parameter name, in the route's order, the headers carrying
  // the client the key check found and the request's verified owner; throws
  // record::ValidationError for invalid tool arguments.
  [[nodiscard]] static RouteArgs transform_to_plugin_handler_argument(
      const mcp_sign_in::HeaderMap& headers, const RouteTool& tool, const json::Object& kwargs,
      const std::shared_ptr<const VerifiedClient>& verified_client = nullptr,
      const std::shared_ptr<host::runtime::VerifiedOwner>& verified_owner = nullptr);
  // The wrapper's answer as the tool's result: the envelope, a redirect
  // description, or an error map for an answer of another kind.
  [[nodiscard]] static json::Value execute_and_process_response(const RouteHandlerPtr& handler, RouteArgs& args,
                                                                const std::string& tool_name);

  [[nodiscard]] static mcp_sign_in::HeaderMap process_colon_separated_api_key(const mcp_sign_in::HeaderMap& headers) {
    return mcp_sign_in::process_colon_separated_api_key(headers);
  }

 private:
  void setup_mcp(Plugin& plugin);
  void bind_auth_schema_to_verifier() const;
  void bind_caller_check() const;

  std::shared_ptr<web::App> app_;
  mcp_sign_in::McpServers mcps_;
  mcp_sign_in::McpApps mcp_apps_;
  McpHandlerOptions options_;
  std::shared_ptr<const mcp_sign_in::VeskHeaderManager> header_manager_;
  std::shared_ptr<const ToolEnvironment> environment_;

  DeferredRoutes deferred_;
};

}  // namespace vesk::handler::mcp
