#pragma once
// Google API Routes: the route table of the "google" plugin and the base of
// the Drive, Docs and Gmail routers. It decides, per call, which Google
// credential acts for the caller: the plugin's default one for a master key,
// otherwise the caller's stored integration of this connector, used as stored
// (reading an integration through GET "/integrations/{id}" is what refreshes
// and saves tokens).
//
// Construction and route registration are two steps: the plugin constructs the
// router, then calls _init_routes(), so a derived router's groups are the ones
// registered.

#include "common/helper/header.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace vesk::handler {
class Router;
struct ExposedDefaultHeaders;
}  // namespace vesk::handler
namespace vesk::host {
class CacheService;
class ConfigService;
}  // namespace vesk::host
namespace vesk::host::identity {
class ClientAwareService;
class VerifyTokenService;
}  // namespace vesk::host::identity
namespace vesk::host::store {
class ThirdPartyIntegrationService;
}
namespace vesk::http {
class Client;
}

namespace vesk::google {
namespace auth {
class GoogleCredentials;
}

// The plugin's default credential at the time of the call; may be null.
using DefaultAuthScheme = std::function<std::shared_ptr<auth::GoogleCredentials>()>;
// The credential acting for the caller of one request.
using GetAuthScheme = std::function<std::shared_ptr<auth::GoogleCredentials>(const handler::ExposedDefaultHeaders&)>;

class GoogleApiRoutes {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "google";

  // The services must outlive the router; `router` is the plugin's table.
  GoogleApiRoutes(std::shared_ptr<handler::Router> router, DefaultAuthScheme get_default_auth_scheme,
                  const host::identity::ClientAwareService& client_aware_service,
                  const host::identity::VerifyTokenService& verify_token_service,
                  const host::store::ThirdPartyIntegrationService& third_party_integration_service,
                  host::CacheService& cache, const host::ConfigService& config, std::shared_ptr<http::Client> http);
  virtual ~GoogleApiRoutes() = default;
  GoogleApiRoutes(const GoogleApiRoutes&) = delete;
  GoogleApiRoutes& operator=(const GoogleApiRoutes&) = delete;

  // For a master key (VESK_WHITELISTED_KEYS, read now): the default credential,
  // or UnauthorizedException when the plugin has none. Otherwise the caller's
  // client and user (HeaderHelper's errors pass through), then the integration
  // named by "x-vesk-integration" or the selected/default one of
  // integration_name(): IntegrationDoesNotExistException (404) when there is
  // none. The stored auth string becomes GoogleCredentials as it is.
  [[nodiscard]] std::shared_ptr<auth::GoogleCredentials> _get_auth_scheme(
      const handler::ExposedDefaultHeaders& headers) const;

  // Registers the plugin's route groups; here the user-info group.
  virtual void _init_routes();

  // The connector under which callers' integrations are looked up.
  [[nodiscard]] virtual std::string_view integration_name() const { return INTEGRATION_NAME; }

  [[nodiscard]] const std::shared_ptr<handler::Router>& router() const noexcept { return router_; }
  [[nodiscard]] host::CacheService& cache() const noexcept { return cache_; }
  [[nodiscard]] const host::ConfigService& config() const noexcept { return config_; }
  [[nodiscard]] const std::shared_ptr<http::Client>& http() const noexcept { return http_; }
  [[nodiscard]] const common::helper::HeaderHelper& header_helper() const noexcept { return header_helper_; }
  // _get_auth_scheme bound to this router, for route groups.
  [[nodiscard]] GetAuthScheme auth_scheme_resolver() const;

 private:
  std::shared_ptr<handler::Router> router_;
  DefaultAuthScheme get_default_auth_scheme_;
  const host::store::ThirdPartyIntegrationService& third_party_integration_service_;
  host::CacheService& cache_;
  const host::ConfigService& config_;
  std::shared_ptr<http::Client> http_;
  common::helper::HeaderHelper header_helper_;
};

}  // namespace vesk::google
