#pragma once
// How every Google route reaches its API: the caller's credential is resolved
// from the request's headers (which may refuse: no key, master key without a
// default, no linked account), then the service class is built on it. Routes
// that need two services on one credential resolve it once themselves.

#include "google/credentials/auth.hpp"
#include "google/route_deps.hpp"
#include "handler/header.hpp"
#include "json/json.hpp"

#include <utility>

namespace vesk::google {

// `Service` on the credential acting for the request's caller. `args` follow
// the credential and the HTTP client into the service's constructor (a
// GoogleService's API name and version).
template <class Service, class... Args>
[[nodiscard]] Service service_for(const RouteDeps& deps, const handler::ExposedDefaultHeaders& http_headers,
                                  Args&&... args) {
  const auto credentials = deps.credentials_for(http_headers);
  return Service(*credentials, deps.http, std::forward<Args>(args)...);
}

// The route function of an operation that takes the request and one
// `Service`: helper(request, service) answers the route.
template <class Service, class Request, class Helper>
auto service_route(const RouteDeps& deps, Helper helper) {
  return [deps, helper](const Request& request, const handler::ExposedDefaultHeaders& http_headers) -> json::Value {
    return helper(request, service_for<Service>(deps, http_headers));
  };
}

}  // namespace vesk::google
