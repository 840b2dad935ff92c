#include "code_interpreter/plugin.hpp"

#include "code_interpreter/route_deps.hpp"
#include "code_interpreter/routes/execute_code.hpp"
#include "code_interpreter/services/code_runner.hpp"
#include "host/errors.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

namespace vesk::code_interpreter {
namespace {

constexpr const char* kAutomatic = " Code Interpreter automatically enabled for all clients.";

[[noreturn]] void refuse(const std::string& message) { throw host::BadRequestException(message); }

}  // namespace

CodeInterpreterPlugin::CodeInterpreterPlugin(const server::PluginContext& context)
    : ThirdPartyIntegrationPlugin(handler::PluginInfo{std::string(INTEGRATION_NAME), "0.1.0", "Code Interpreter plugin", ""},
                                  context.router),
      runner_(std::make_shared<services::CodeRunner>(context.services.config(), context.services.shared_http_client(),
                                                     context.services.shared_executor())) {
  const RouteDeps deps{context.callers(), admit(runner_), context.services.shared_http_client(), runner_};
  routes::add_execute_code_routes(*router(), deps);
}

common::link_schemes::PluginAuthenticationSchemeResponse CodeInterpreterPlugin::available_auth_schemes() const { return {}; }

void CodeInterpreterPlugin::check_plugin_enabled() const {
  if (!runner_->enabled()) {
    throw host::VeskException("Code Interpreter plugin is disabled. Missing required environment variables.", 503);
  }
}

std::optional<std::string> CodeInterpreterPlugin::initialize_authorization(const std::string&, const common::Caller&) {
  check_plugin_enabled();
  refuse(std::string("OAuth2 authorization not supported by this plugin.") + kAutomatic);
}

json::Value CodeInterpreterPlugin::initialize_custom_configuration(const json::Object&, const common::Caller&) {
  check_plugin_enabled();
  const std::string indent(12, ' ');
  refuse("\n" + indent + "Custom configuration not supported by this plugin. \n" + indent +
         "Code Interpreter automatically enabled for all clients. If this error occurs, this means that\n" + indent +
         "the plugin is not enabled for everyone.\n" + indent);
}

std::string CodeInterpreterPlugin::success_authorize_callback(const json::Object&) {
  check_plugin_enabled();
  refuse("OAuth2 authorization not supported by this plugin. Use success_custom_configuration instead.");
}

void CodeInterpreterPlugin::select_integration(const std::string&, const common::Caller&) {
  check_plugin_enabled();
  refuse(std::string("Selecting integration not supported by this plugin.") + kAutomatic);
}

std::optional<std::string> CodeInterpreterPlugin::remove_integration(const std::string&, const common::Caller&) {
  check_plugin_enabled();
  refuse(std::string("Removing integration not supported by this plugin.") + kAutomatic);
}

json::Value CodeInterpreterPlugin::get_integration(const std::string&, const common::Caller&) {
  check_plugin_enabled();
  refuse(std::string("Getting integration not supported by this plugin.") + kAutomatic);
}

std::optional<bool> CodeInterpreterPlugin::user_has_integration(const common::Caller&) { return runner_->enabled(); }

void add_code_interpreter_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME), [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
    return std::make_shared<CodeInterpreterPlugin>(context);
  });
}

}  // namespace vesk::code_interpreter
