#include "github_copilot_analytics/router.hpp"

#include "common/helper/configured_integrations.hpp"
#include "github_copilot_analytics/routes/copilot.hpp"
#include "handler/header.hpp"

namespace vesk::github_copilot_analytics {

GithubCopilotAnalyticsRouter::GithubCopilotAnalyticsRouter(
    const std::shared_ptr<handler::Router>& router,
    std::shared_ptr<const common::helper::ConfiguredIntegrations> integrations, std::shared_ptr<http::Client> http)
    : integrations_(std::move(integrations)) {
  // The route functions hold their own copy of this router, so it may go.
  auto self = std::make_shared<const GithubCopilotAnalyticsRouter>(*this);
  (void)routes::GithubCopilotAnalyticsRoutes(
      router,
      [self](const handler::ExposedDefaultHeaders& headers) { return self->_get_auth_and_organization(headers); },
      std::move(http));
}

std::pair<auth::BearerTokenAuthentication, std::string> GithubCopilotAnalyticsRouter::_get_auth_and_organization(
    const handler::ExposedDefaultHeaders& headers) const {
  auto record = integrations_->resolve(headers);
  return {auth::BearerTokenAuthentication(record.auth_string.value_or("")), std::move(record.user_identifier)};
}

}  // namespace vesk::github_copilot_analytics
