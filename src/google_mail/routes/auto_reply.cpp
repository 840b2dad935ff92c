#include "google_mail/helpers/auto_reply.hpp"
#include "google/service_route.hpp"
#include "google_mail/requests/auto_reply.hpp"
#include "google_mail/routes/groups.hpp"
#include "google_mail/routes/route_doc.hpp"
#include "google_mail/services/auto_reply.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google_mail::routes {

void add_auto_reply_routes(handler::Router& router, const google::RouteDeps& deps) {
  using google::service_route;
  using services::GoogleMailAutoReplyService;
  (void)router.post("/get_auto_reply")(handler::make_route(
      "get_auto_reply", route_doc("Get auto reply settings."),
      [deps](const handler::ExposedDefaultHeaders& http_headers) -> json::Value {
        return google::service_for<GoogleMailAutoReplyService>(deps, http_headers).get_auto_reply();
      },
      {handler::param(handler::kHttpHeadersParam)}));
  (void)router.post("/set_auto_reply")(handler::make_route(
      "set_auto_reply", route_doc("Set auto reply settings."),
      service_route<GoogleMailAutoReplyService, requests::SetAutoReplySettingsRequest>(deps, helpers::set_auto_reply),
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));
}

}  // namespace vesk::google_mail::routes
