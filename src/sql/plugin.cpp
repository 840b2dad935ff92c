#include "sql/plugin.hpp"

#include "common/exception.hpp"
#include "handler/header.hpp"
#include "host/errors.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "record/record_type.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "sql/constants.hpp"
#include "sql/requests/sql_config.hpp"
#include "sql/responses/stored_connection.hpp"
#include "sql/services/connection_test.hpp"
#include "sql/services/query.hpp"
#include "sql/services/url_service.hpp"

#include <exception>
#include <utility>

namespace vesk::sql {
namespace {

handler::PluginInfo plugin_info() {
  return {std::string(kPluginName), std::string(kPluginVersion), std::string(kPluginDescription),
          std::string(kPluginIcon)};
}

}  // namespace

SqlApiPlugin::SqlApiPlugin(const server::PluginContext& context)
    : ThirdPartyIntegrationPlugin(plugin_info(), context.router),
      third_party_integration_service_(context.services.integrations()),
      header_helper_(context.services.client_aware_service(), context.services.verify_token_service()),
      settings_(services::SqlSettings::from_config(context.services.config())),
      routes_(router(), context.services.client_aware_service(), context.services.integrations(),
              context.services.verify_token_service(), settings_) {
  set_integration_helper(std::make_shared<common::helper::IntegrationHelper>(
      name(), context.services.cache(), context.services.integrations(), context.services.verify_token_service(),
      context.services.client_aware_service()));
}

common::auth::PluginAuthenticationSchemeResponse SqlApiPlugin::available_auth_schemes() const {
  return {{common::auth::CustomAuthenticationScheme(requests::SqlConfig::record_type().shared_from_this())}};
}

std::string SqlApiPlugin::initialize_authorization(const std::string&, const handler::ExposedDefaultHeaders&) {
  throw host::BadRequestException(
      "OAuth2 authorization not supported by this plugin. Provide a custom configuration instead.");
}

std::string SqlApiPlugin::success_authorize_callback(const json::Object&) {
  throw host::BadRequestException(
      "OAuth2 authorization not supported by this plugin. Use success_custom_configuration instead.");
}

json::Value SqlApiPlugin::initialize_custom_configuration(const json::Object& configuration,
                                                          const handler::ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  const requests::SqlConfig config = requests::parse_sql_config(configuration);
  const std::string hash = services::SqlUrlService::build_configuration_hash(config);
  // A duplicate is refused before the database is contacted at all.
  if (third_party_integration_service_.get_integration(client.id, user_id, name(), hash)) {
    throw common::IntegrationExistsException(name(), hash);
  }
  services::test_connection(config, settings_);
  try {
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = client.id;
    record.user_id = user_id;
    record.connector = name();
    record.user_identifier = hash;
    record.auth_string = services::SqlUrlService::build_url_from_config(config);
    return responses::configuration_saved(third_party_integration_service_.create_integration(record));
  } catch (const std::exception& e) {
    throw host::BadRequestException(std::string("Failed to save SQL configuration: ") + e.what());
  }
}

void SqlApiPlugin::remove_integration(const std::string& user_identifier,
                                      const handler::ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  const auto stored = third_party_integration_service_.get_integration(client.id, user_id, name(), user_identifier);
  try {
    third_party_integration_service_.delete_integration(client.id, user_id, name(), user_identifier);
  } catch (const host::NotFoundException&) {
    throw common::IntegrationDoesNotExistException(name(), user_identifier);
  }
  // Its open database connections go with it.
  if (stored) services::drop_connection_pool(stored->id);
}

bool SqlApiPlugin::user_has_integration(const handler::ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  return third_party_integration_service_.has_integration(client.id, user_id, name());
}

void SqlApiPlugin::select_integration(const std::string& user_identifier,
                                      const handler::ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  try {
    third_party_integration_service_.set_selected_integration(client.id, user_id, name(), user_identifier);
  } catch (const host::NotFoundException&) {
    throw common::IntegrationDoesNotExistException(name(), user_identifier);
  }
}

json::Value SqlApiPlugin::get_integration(const std::string& user_identifier,
                                          const handler::ExposedDefaultHeaders& headers) {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  if (!client.can_get_integrations) throw host::UnauthorizedException("Client is not authorized to get integrations");
  return responses::stored_connection(integration_helper()->get_integration_by_name(user_identifier, client.id, user_id));
}

void add_sql_plugin(server::PluginList& plugins) {
  plugins.add(std::string(kPluginName), [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
    return std::make_shared<SqlApiPlugin>(context);
  });
}

}  // namespace vesk::sql
