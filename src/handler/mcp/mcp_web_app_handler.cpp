#include "handler/mcp/mcp_web_app_handler.hpp"

#include "handler/failure_text.hpp"
#include "handler/mcp/caller_headers.hpp"
#include "handler/http_method.hpp"
#include "host/logging.hpp"
#include "mcp_protocol/server.hpp"
#include "mcp_protocol/tool.hpp"
#include "mcp_sign_in/platform_verifier.hpp"
#include "web/app.hpp"

#include <exception>
#include <map>
#include <stdexcept>

namespace vesk::handler::mcp {
namespace {

// The plugin handlers log through the process's root logger.
std::shared_ptr<spdlog::logger> root_logger() { return host::logger("root"); }

// Two different route functions would give one tool name: refuse to start.
class DuplicateToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string first_path_segment(std::string_view path) {
  const auto begin = path.find_first_not_of('/');
  if (begin == std::string_view::npos) return {};
  const auto end = path.find_last_not_of('/');
  const auto trimmed = path.substr(begin, end - begin + 1);
  return std::string(trimmed.substr(0, trimmed.find('/')));
}

bool is_excluded_endpoint(std::string_view path) {
  const std::string segment = first_path_segment(path);
  for (const auto excluded : McpWebAppHandler::excluded_endpoints) {
    if (segment == excluded) return true;
  }
  return false;
}

}  // namespace

McpWebAppHandler::McpWebAppHandler(std::shared_ptr<web::App> app, mcp_sign_in::McpServers mcps, mcp_sign_in::McpApps mcp_apps,
                                   McpHandlerOptions options)
    : app_(std::move(app)),
      mcps_(std::move(mcps)),
      mcp_apps_(std::move(mcp_apps)),
      options_(std::move(options)),
      header_manager_(std::make_shared<const mcp_sign_in::VeskHeaderManager>(options_.token_mapper)),
      environment_(std::make_shared<const ToolEnvironment>(ToolEnvironment{authentication_schema(), header_manager_})),
      deferred_(options_.executor, "the MCP handler", "Failed to create the MCP tools of") {
  if (!app_) throw std::invalid_argument("McpWebAppHandler needs a web application");
  bind_auth_schema_to_verifier();
  bind_caller_check();
}

McpWebAppHandler::~McpWebAppHandler() = default;

void McpWebAppHandler::initialize_plugin(Plugin& plugin) { setup_mcp(plugin); }

void McpWebAppHandler::setup_mcp(Plugin& plugin) {
  const std::string& name = plugin.name();
  root_logger()->info("Setting up MCP for plugin {}: /{}/mcp", name, name);
  const auto* mcp_app = mcp_apps_.find(name);
  if (mcp_app == nullptr || !*mcp_app) throw std::out_of_range("No MCP application for plugin " + name);
  app_->mount("/" + name, *mcp_app);

  if (deferred_.defer(plugin, [this](Plugin& loaded) { create_tools(loaded); },
                      [](const std::exception& e) { return log_message(e); })) {
    return;
  }
  create_tools(plugin);
}

void McpWebAppHandler::create_tools(Plugin& plugin) {
  const auto& router = plugin.router();
  if (!router) return;
  const auto* found = mcps_.find(plugin.name());
  if (found == nullptr || !*found) throw std::out_of_range("No MCP server for plugin " + plugin.name());
  mcp_protocol::Server& server = **found;

  if (auto* integration = plugin.integration_endpoints()) {
    integration->add_integration_tools(
        server, uncached_caller_headers(
                    std::make_shared<const mcp_sign_in::VeskHeaderManager>(header_manager_->token_mapper())));
  }

  // Which route made each tool name, to name both when two collide.
  std::map<std::string, std::pair<std::string, const RouteHandler*>> made_by;
  for (const Route& route : router->get_routes()) {
    if (is_excluded_endpoint(route.path)) continue;
    const std::string tool_name = plugin.name() + "_" + route.handler->name();
    const std::string route_text = std::string(method_name(route.method)) + " " + route.path;
    try {
      auto tool = create_tool_wrapper(tool_name, route.handler);
      if (!tool) {
        root_logger()->info("Skipping handler {} from MCP - not compatible", route.handler->name());
        continue;
      }
      if (const auto it = made_by.find(tool_name); it != made_by.end()) {
        // One function under several methods or paths is one tool.
        if (it->second.second == route.handler.get()) continue;
        throw DuplicateToolError("MCP tool " + tool_name + " of plugin " + plugin.name() + " would be made from both " +
                                 it->second.first + " and " + route_text +
                                 ": their route functions share the name " + route.handler->name());
      }
      made_by.emplace(tool_name, std::make_pair(route_text, route.handler.get()));
      std::optional<std::string> description;
      if (!route.handler->doc().empty()) description = route.handler->doc();
      auto shared_tool = std::make_shared<const RouteTool>(std::move(*tool));
      server.add_tool(mcp_protocol::make_tool(
          tool_name, std::move(description), route.handler->name(), shared_tool->parameters,
          record::Type::map(record::Type::str(), record::Type::any()),
          [environment = environment_, shared_tool](mcp_protocol::Context& ctx, const json::Object& kwargs) {
            return call_tool(*environment, *shared_tool, ctx, kwargs);
          }));
      root_logger()->info("Registered tool: {}", tool_name);
    } catch (const DuplicateToolError&) {
      throw;
    } catch (const std::exception& e) {
      root_logger()->error("Failed to create tool {}: {}", tool_name, e.what());
    }
  }
}

void McpWebAppHandler::bind_caller_check() const {
  if (!authentication_schema()) return;
  // The completion and key check a route tool needs, run once per request
  // at its edge: every tool call of the request takes the key it verified
  // (AuthenticatedKey), and a batch is served only once it passed.
  auto check = [environment = environment_](web::Request* request,
                                            const std::shared_ptr<mcp_protocol::AccessToken>& access_token) {
    const mcp_sign_in::HeaderMap headers = environment->header_manager->ensure_headers(
        mcp_sign_in::request_headers(request), access_token.get(), nullptr, request, true);
    AuthenticatedKey key = environment->authentication_schema->verify_authenticated(HttpHeaders(headers.entries()));
    // The MCP app admits the request, and holds its answer, against the
    // owner this check verified.
    const host::runtime::MemoryOwner owner = key.memory_owner;
    return mcp_protocol::VerifiedCaller{.owner = owner, .key = std::move(key)};
  };
  for (const auto& [name, server] : mcps_.entries()) {
    if (server) server->set_caller_check(check);
  }
}

void McpWebAppHandler::bind_auth_schema_to_verifier() const {
  for (const auto& [name, server] : mcps_.entries()) {
    if (!server || !server->auth_provider()) continue;
    auto* verifier = dynamic_cast<mcp_sign_in::PlatformCredentialVerifier*>(server->auth_provider()->token_verifier());
    if (verifier == nullptr) continue;
    if (authentication_schema()) verifier->set_authentication_schema(authentication_schema());
    if (options_.verify_token_service != nullptr) verifier->set_verify_token_service(options_.verify_token_service);
    return;
  }
}

}  // namespace vesk::handler::mcp
