#include "google/routes/user.hpp"

#include "google/service_route.hpp"
#include "google/services/user_info.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google::routes {
namespace {

constexpr const char* kUserinfoDoc =
    "Get user information from Google OAuth2 API.\n\n"
    "Args:\n"
    "    http_headers: The HTTP headers object.";

}  // namespace

void add_user_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/userinfo")(handler::make_route(
      "userinfo", kUserinfoDoc,
      [deps](const handler::ExposedDefaultHeaders& http_headers) {
        return service_for<services::GoogleUserInfoService>(deps, http_headers).get_user_info();
      },
      {handler::param(handler::kHttpHeadersParam)}));
}

}  // namespace vesk::google::routes
