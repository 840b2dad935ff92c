#include "google/routes/user.hpp"

#include "google/auth/auth.hpp"
#include "google/services/user_info.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google::routes {
namespace {

constexpr const char* kUserinfoDoc =
    "Get user information from Google OAuth2 API.\n\n"
    "Args:\n"
    "    http_headers: The HTTP headers object.";

}  // namespace

GoogleUserRoutes::GoogleUserRoutes(const std::shared_ptr<handler::Router>& router, GetAuthScheme get_auth_scheme,
                                   host::CacheService& cache, std::shared_ptr<http::Client> http)
    : cache_(cache) {
  (void)router->post("/userinfo")(handler::make_route(
      "userinfo", kUserinfoDoc,
      [get_auth_scheme = std::move(get_auth_scheme), http = std::move(http)](
          const handler::ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        return services::GoogleUserInfoService(*credentials, http).get_user_info();
      },
      {handler::param("http_headers")}));
}

}  // namespace vesk::google::routes
