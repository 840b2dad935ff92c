#include "google_mail/helpers/threads.hpp"
#include "google/service_route.hpp"
#include "google_mail/requests/threads.hpp"
#include "google_mail/routes/groups.hpp"
#include "google_mail/routes/route_doc.hpp"
#include "google_mail/services/threads.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google_mail::routes {

void add_thread_routes(handler::Router& router, const google::RouteDeps& deps) {
  using google::service_route;
  using services::GoogleMailThreadsService;
  namespace rq = requests;
  const handler::ParamDecl params[]{handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)};
  (void)router.post("/list_threads")(handler::make_route(
      "list_threads", route_doc("List threads in the user's mailbox."),
      service_route<GoogleMailThreadsService, rq::ListThreadsRequest>(deps, helpers::list_threads), params));
  (void)router.post("/thread_details")(handler::make_route(
      "thread_details", route_doc("Get details of a specific thread."),
      service_route<GoogleMailThreadsService, rq::GetThreadDetailsRequest>(deps, helpers::thread_details), params));
  (void)router.post("/modify_thread")(handler::make_route(
      "modify_thread", route_doc("Modify labels of a specific thread."),
      service_route<GoogleMailThreadsService, rq::ModifyThreadLabelsRequest>(deps, helpers::modify_thread), params));
}

}  // namespace vesk::google_mail::routes
