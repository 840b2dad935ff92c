#pragma once
// The Copilot plugin's router: turns a caller's headers into the bearer
// credential and organisation of their stored Copilot integration, and
// registers the plugin's operations with it.

#include "auth/bearer.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::common::helper {
class ConfiguredIntegrations;
}  // namespace vesk::common::helper
namespace vesk::handler {
class Router;
struct ExposedDefaultHeaders;
}  // namespace vesk::handler
namespace vesk::http {
class Client;
}  // namespace vesk::http

namespace vesk::github_copilot_analytics {

class GithubCopilotAnalyticsRouter {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "github_copilot_analytics";

  // Registers the operation routes on `router`; they keep `integrations` and `http`.
  GithubCopilotAnalyticsRouter(const std::shared_ptr<handler::Router>& router,
                               std::shared_ptr<const common::helper::ConfiguredIntegrations> integrations,
                               std::shared_ptr<http::Client> http);

  // The token and organisation of the integration the caller names, else of
  // their selected or latest one, both exactly as stored. 403 for a master
  // key, the header helper's errors, 404 when there is no such integration.
  [[nodiscard]] std::pair<auth::BearerTokenAuthentication, std::string> _get_auth_and_organization(
      const handler::ExposedDefaultHeaders& headers) const;

 private:
  std::shared_ptr<const common::helper::ConfiguredIntegrations> integrations_;
};

}  // namespace vesk::github_copilot_analytics
