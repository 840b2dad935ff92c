#pragma once
// Google User Route: POST "/userinfo", the Google profile of the account that
// acts for the caller.

#include "google/router.hpp"

#include <memory>

namespace vesk::google::routes {

class GoogleUserRoutes {
 public:
  // Registers the route on `router`.
  GoogleUserRoutes(const std::shared_ptr<handler::Router>& router, GetAuthScheme get_auth_scheme,
                   host::CacheService& cache, std::shared_ptr<http::Client> http);

 private:
  host::CacheService& cache_;
};

}  // namespace vesk::google::routes
