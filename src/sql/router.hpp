#pragma once
// The SQL plugin's router: turns the caller's headers into the URL of their
// active stored connection and registers the query route.

#include "common/helper/header.hpp"
#include "sql/routes/query.hpp"
#include "sql/services/settings.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vesk::handler {
class Router;
struct ExposedDefaultHeaders;
}  // namespace vesk::handler
namespace vesk::host::identity {
class ClientAwareService;
class VerifyTokenService;
}  // namespace vesk::host::identity
namespace vesk::host::store {
class ThirdPartyIntegrationService;
}  // namespace vesk::host::store

namespace vesk::sql {

class SqlApiRouter {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "sql";

  // Keeps references: the host services must outlive the router.
  SqlApiRouter(std::shared_ptr<handler::Router> router, const host::identity::ClientAwareService& client_aware_service,
               const host::store::ThirdPartyIntegrationService& third_party_integration_service,
               const host::identity::VerifyTokenService& token_service, services::SqlSettings settings);

  // The stored URL of the connection named by "x-vesk-integration", else of
  // the caller's selected or latest one. UnauthorizedException for a master
  // key (before anything else is looked at), the header helper's errors for an
  // unknown client or a bad token, IntegrationDoesNotExistException (404) when
  // there is no such connection.
  [[nodiscard]] std::string _get_active_integration(const handler::ExposedDefaultHeaders& headers) const;
  // The same connection with its record id, which names its connection pool.
  [[nodiscard]] routes::ActiveConnection _get_active_connection(const handler::ExposedDefaultHeaders& headers) const;

 private:
  void _init_routes(services::SqlSettings settings);

  std::shared_ptr<handler::Router> router_;
  const host::store::ThirdPartyIntegrationService& third_party_integration_service_;
  common::helper::HeaderHelper header_helper_;
  std::unique_ptr<routes::SqlQueryRoutes> routes_;
};

}  // namespace vesk::sql
