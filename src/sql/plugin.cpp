#include "sql/plugin.hpp"

#include "common/exception.hpp"
#include "host/errors.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "record/record_type.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "sql/constants.hpp"
#include "sql/requests/sql_config.hpp"
#include "sql/responses/stored_connection.hpp"
#include "sql/route_deps.hpp"
#include "sql/routes/query.hpp"
#include "sql/services/connection_test.hpp"
#include "sql/services/query.hpp"
#include "sql/services/url_service.hpp"

#include <exception>
#include <utility>

namespace vesk::sql {
namespace {

handler::PluginInfo plugin_info() {
  return {std::string(INTEGRATION_NAME), std::string(kPluginVersion), std::string(kPluginDescription),
          std::string(kPluginIcon)};
}

}  // namespace

SqlApiPlugin::SqlApiPlugin(const server::PluginContext& context)
    : ThirdPartyIntegrationPlugin(plugin_info(), context.router, context.integration_services()),
      settings_(SqlSettings::from_config(context.services.config())) {
  // The start-up list of load-shedding points shows the bound in force from
  // the start, not only once a full pool has refused a call.
  host::runtime::shedding_point(host::runtime::ShedAt::sql_connections).set_bound(settings_.max_connections);
  host::runtime::shedding_point(host::runtime::ShedAt::sql_answer_bytes).set_bound(settings_.max_result_bytes);
  const RouteDeps deps{context.callers(), active_connection(context.services.integrations()),
                       context.services.shared_http_client(), settings_};
  routes::add_query_routes(*router(), deps);
}

common::link_schemes::PluginAuthenticationSchemeResponse SqlApiPlugin::available_auth_schemes() const {
  return {{common::link_schemes::CustomAuthenticationScheme(requests::SqlConfig::record_type().shared_from_this())}};
}

std::optional<std::string> SqlApiPlugin::initialize_authorization(const std::string&, const common::Caller&) {
  throw host::BadRequestException(
      "OAuth2 authorization not supported by this plugin. Provide a custom configuration instead.");
}

std::string SqlApiPlugin::success_authorize_callback(const json::Object&) {
  throw host::BadRequestException(
      "OAuth2 authorization not supported by this plugin. Use success_custom_configuration instead.");
}

json::Value SqlApiPlugin::initialize_custom_configuration(const json::Object& configuration,
                                                          const common::Caller& caller) {
  const auto& client = caller.client();
  const requests::SqlConfig config = requests::parse_sql_config(configuration);
  const std::string hash = services::SqlUrlService::build_configuration_hash(config);
  // A duplicate is refused before the database is contacted at all. A stored
  // connection whose credential this server's key does not open is of no use
  // to anyone: storing the new one replaces it.
  try {
    if (store()->get_integration(client.id, caller.user_id(), name(), hash)) {
      throw common::IntegrationExistsException(name(), hash);
    }
  } catch (const host::store::CredentialUnreadable&) {
  }
  services::test_connection(config, settings_);
  try {
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = client.id;
    record.user_id = caller.user_id();
    record.connector = name();
    record.user_identifier = hash;
    record.auth_string = services::SqlUrlService::build_url_from_config(config);
    return responses::configuration_saved(store()->create_integration(record));
  } catch (const std::exception& e) {
    throw host::BadRequestException(std::string("Failed to save SQL configuration: ") + e.what());
  }
}

std::optional<std::string> SqlApiPlugin::revoke_before_removal(const host::store::ThirdPartyIntegrationAuth& record) {
  services::drop_connection_pool(record.id);
  return std::nullopt;
}

json::Value SqlApiPlugin::show_integration(const host::store::ThirdPartyIntegrationAuth& record) {
  return responses::stored_connection(record);
}

void add_sql_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME),
              [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
                return std::make_shared<SqlApiPlugin>(context);
              });
}

}  // namespace vesk::sql
