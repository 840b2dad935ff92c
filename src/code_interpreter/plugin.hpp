#pragma once
// Code Interpreter plugin: runs callers' Python in a throw-away sandbox (E2B,
// or bubblewrap on this machine when chosen) with POST "/execute_code". It
// keeps no accounts: every admitted caller runs with the server's own sandbox
// credential, and its integration operations refuse with fixed messages.

#include "common/plugin.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server

namespace vesk::code_interpreter {

inline constexpr std::string_view INTEGRATION_NAME = "code_interpreter";

namespace services {
class CodeRunner;
}

class CodeInterpreterPlugin final : public common::ThirdPartyIntegrationPlugin {
 public:
  // Reads the sandbox settings once (warnings for missing E2B settings; a bad
  // value stops the start naming the setting).
  explicit CodeInterpreterPlugin(const server::PluginContext& context);

  // No scheme: nothing to link.
  [[nodiscard]] common::link_schemes::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // Each refuses (400); with the plugin disabled they fail with the disabled
  // message (503) instead.
  std::optional<std::string> initialize_authorization(const std::string& callback_url,
                                                      const common::Caller& caller) override;
  json::Value initialize_custom_configuration(const json::Object& configuration,
                                              const common::Caller& caller) override;
  std::string success_authorize_callback(const json::Object& arguments) override;
  void select_integration(const std::string& user_identifier, const common::Caller& caller) override;
  std::optional<std::string> remove_integration(const std::string& user_identifier,
                                                const common::Caller& caller) override;
  json::Value get_integration(const std::string& user_identifier, const common::Caller& caller) override;
  // Whether the plugin is enabled; the same for every caller.
  std::optional<bool> user_has_integration(const common::Caller& caller) override;

 private:
  void check_plugin_enabled() const;

  std::shared_ptr<const services::CodeRunner> runner_;
};

// Adds the plugin "code_interpreter" to the server's plugin list.
void add_code_interpreter_plugin(server::PluginList& plugins);

}  // namespace vesk::code_interpreter
