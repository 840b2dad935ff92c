#pragma once
// Google Admin API Routes: every accepted caller acts through the server's
// service account. A master key needs nothing more; any other caller must be a
// known client with a valid user token, but who the user is selects nothing.

#include "common/helper/header.hpp"
#include "google/router.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vesk::google::client {
class ServiceAccountTokenCache;
}

namespace vesk::google_admin {

class GoogleAdminApiRoutes {
 public:
  // Registers POST "/list_groups" on `router`. The route keeps its own copy of
  // this resolver; the services must outlive it.
  GoogleAdminApiRoutes(std::vector<std::string> scopes, const std::shared_ptr<handler::Router>& router,
                       const host::ConfigService& config,
                       const host::identity::ClientAwareService& client_aware_service,
                       const host::identity::VerifyTokenService& verify_token_service,
                       std::shared_ptr<http::Client> http,
                       std::shared_ptr<google::client::ServiceAccountTokenCache> token_cache);

  // A master key (exact match): the service account at once. Otherwise the
  // caller is checked (InvalidClientException, UnauthorizedException or the
  // token service's error) and then gets the same service account.
  [[nodiscard]] std::shared_ptr<google::auth::GoogleCredentials> _get_auth_scheme(
      const handler::ExposedDefaultHeaders& headers) const;
  [[nodiscard]] std::shared_ptr<google::auth::GoogleCredentials> _get_google_credentials() const;

  [[nodiscard]] const std::vector<std::string>& scopes() const noexcept { return scopes_; }

 private:
  const host::ConfigService* config_;
  std::vector<std::string> scopes_;
  common::helper::HeaderHelper header_helper_;
  std::shared_ptr<google::client::ServiceAccountTokenCache> token_cache_;
};

}  // namespace vesk::google_admin
