#pragma once
// The Cursor plugin's router: turns a caller's headers into the Basic
// credential of their stored Cursor integration, and registers the plugin's
// operations with it.

#include "cursor_analytics/auth/basic_auth.hpp"

#include <memory>
#include <string>
#include <string_view>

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

namespace vesk::cursor_analytics {

class CursorAnalyticsRouter {
 public:
  static constexpr std::string_view INTEGRATION_NAME = "cursor_analytics";

  // Registers the operation routes on `router`; they keep `integrations` and `http`.
  CursorAnalyticsRouter(const std::shared_ptr<handler::Router>& router,
                        std::shared_ptr<const common::helper::ConfiguredIntegrations> integrations,
                        std::shared_ptr<http::Client> http);

  // The key of the integration the caller names, else of their selected or
  // latest one. 403 for a master key, the header helper's errors, 404 when
  // there is no such integration; the key is used exactly as stored.
  [[nodiscard]] auth::BasicAuthAuthentication _get_auth_scheme(const handler::ExposedDefaultHeaders& headers) const;
  // DEFAULT_API_URL, whoever asks.
  [[nodiscard]] std::string _get_api_url(const handler::ExposedDefaultHeaders& headers) const;

 private:
  std::shared_ptr<const common::helper::ConfiguredIntegrations> integrations_;
};

}  // namespace vesk::cursor_analytics
