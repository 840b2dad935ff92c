#pragma once
// SQL API Plugin: users store tested database connections (several each, named
// by their configuration hash) through the integration routes, and run one
// statement at a time over them with POST "/query".

#include "common/plugin.hpp"
#include "sql/settings.hpp"

namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server

namespace vesk::sql {

class SqlApiPlugin final : public common::ThirdPartyIntegrationPlugin {
 public:
  // Keeps references to the host services, which outlive every plugin.
  explicit SqlApiPlugin(const server::PluginContext& context);

  // One custom scheme whose configuration is SqlConfig.
  [[nodiscard]] common::link_schemes::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // Refused (400): connections are stored from a configuration only.
  std::optional<std::string> initialize_authorization(const std::string& callback_url,
                                                      const common::Caller& caller) override;
  std::string success_authorize_callback(const json::Object& arguments) override;

  // Validates the configuration (422), refuses one already stored under the
  // same hash (409) before contacting the database, tests the connection
  // (400 with the reason), then stores it; answers {"configuration_id",
  // "configuration_name"}.
  json::Value initialize_custom_configuration(const json::Object& configuration,
                                              const common::Caller& caller) override;

 protected:
  // Its open database connections go with it.
  std::optional<std::string> revoke_before_removal(const host::store::ThirdPartyIntegrationAuth& record) override;
  // The stored connection with its password masked.
  json::Value show_integration(const host::store::ThirdPartyIntegrationAuth& record) override;

 private:
  SqlSettings settings_;
};

// Adds the plugin "sql" to the server's plugin list.
void add_sql_plugin(server::PluginList& plugins);

}  // namespace vesk::sql
