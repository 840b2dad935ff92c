#pragma once
// Google Admin Groups Route: POST "/list_groups".

#include "google/router.hpp"

#include <memory>

namespace vesk::google_admin::routes {

class GoogleAdminGroupsRoutes {
 public:
  // Registers the route on `router`; the route function keeps `get_auth_scheme`.
  GoogleAdminGroupsRoutes(const std::shared_ptr<handler::Router>& router, google::GetAuthScheme get_auth_scheme,
                          std::shared_ptr<http::Client> http);
};

}  // namespace vesk::google_admin::routes
