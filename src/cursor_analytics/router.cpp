#include "cursor_analytics/router.hpp"

#include "common/helper/configured_integrations.hpp"
#include "cursor_analytics/constants.hpp"
#include "cursor_analytics/routes/analytics.hpp"
#include "handler/header.hpp"

#include <utility>

namespace vesk::cursor_analytics {

CursorAnalyticsRouter::CursorAnalyticsRouter(const std::shared_ptr<handler::Router>& router,
                                             std::shared_ptr<const common::helper::ConfiguredIntegrations> integrations,
                                             std::shared_ptr<http::Client> http)
    : integrations_(std::move(integrations)) {
  // The route functions hold their own copy of this router, so it may go.
  auto self = std::make_shared<const CursorAnalyticsRouter>(*this);
  (void)routes::CursorAnalyticsRoutes(
      router, [self](const handler::ExposedDefaultHeaders& headers) { return self->_get_auth_scheme(headers); },
      [self](const handler::ExposedDefaultHeaders& headers) { return self->_get_api_url(headers); }, std::move(http));
}

auth::BasicAuthAuthentication CursorAnalyticsRouter::_get_auth_scheme(
    const handler::ExposedDefaultHeaders& headers) const {
  return auth::BasicAuthAuthentication(integrations_->resolve(headers).auth_string.value_or(""));
}

std::string CursorAnalyticsRouter::_get_api_url(const handler::ExposedDefaultHeaders&) const {
  return std::string(DEFAULT_API_URL);
}

}  // namespace vesk::cursor_analytics
