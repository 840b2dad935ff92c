#pragma once
// What a route group is built from: plain values, copied into its route
// functions, so a group owns nothing, outlives nothing and captures no object
// of another owner. A plugin makes one RouteDeps at start and hands it to each
// of its route groups:
//
//   void add_group_routes(handler::Router& router, const google::RouteDeps& deps) {
//     (void)router.post("/list_groups")(handler::make_route(
//         "list_groups", kListGroupsDoc,
//         [deps](const ListGroupsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
//           const auto credentials = deps.credentials_for(http_headers);
//           ...
//         },
//         {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));
//   }

#include "common/caller.hpp"

#include <functional>
#include <memory>
#include <utility>

namespace vesk::http {
class Client;
}

namespace vesk::common {

// `Credential`: what acts for a caller at the outside service (a Google
// credential, a stored database URL). `Settings`: the plugin's typed settings,
// read once at start.
template <class Credential, class Settings>
struct RouteDeps {
  // Who the request acts for; resolved once per request.
  CallerResolver callers;
  // The credential acting for one caller; throws the refusal when there is
  // none (master key not allowed, no stored integration).
  std::function<Credential(const Caller&)> credentials;
  std::shared_ptr<http::Client> http;
  Settings settings;

  [[nodiscard]] Caller caller(const handler::ExposedDefaultHeaders& headers) const { return callers.caller(headers); }
  [[nodiscard]] Credential credentials_for(const handler::ExposedDefaultHeaders& headers) const {
    return credentials(caller(headers));
  }
};

}  // namespace vesk::common
