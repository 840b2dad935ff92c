#include "google_mail/helpers/drafts.hpp"
#include "google/service_route.hpp"
#include "google_mail/requests/drafts.hpp"
#include "google_mail/responses/drafts.hpp"
#include "google_mail/routes/groups.hpp"
#include "google_mail/routes/route_doc.hpp"
#include "google_mail/services/drafts.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google_mail::routes {

void add_draft_routes(handler::Router& router, const google::RouteDeps& deps) {
  using google::service_route;
  using services::GoogleMailDraftsService;
  namespace rq = requests;
  namespace rs = responses;
  const handler::ParamDecl params[]{handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)};
  const std::initializer_list<std::string_view> args{"request: The request object.",
                                                     "http_headers: The HTTP headers."};
  (void)router.post("/create_draft")(handler::make_route(
      "create_draft",
      route_doc("Create a new draft.", args,
                {"Note: To create a draft, you need to provide either the recipient's",
                 "email address, subject, or the body of the email."}),
      service_route<GoogleMailDraftsService, rq::CreateDraftRequest>(deps, helpers::create_draft), params,
      record::type_of<rs::DraftResponse>()));
  (void)router.post("/list_drafts")(handler::make_route(
      "list_drafts", route_doc("List drafts in the user's mailbox."),
      service_route<GoogleMailDraftsService, rq::ListDraftRequest>(deps, helpers::list_drafts), params,
      record::type_of<rs::ListDraftResponse>()));
  (void)router.post("/send_draft")(handler::make_route(
      "send_draft",
      route_doc("Send a draft.", args,
                {"Note: To send a draft, the draft should be have a valid Recipient Email Address."}),
      service_route<GoogleMailDraftsService, rq::SendDraftRequest>(deps, helpers::send_draft), params,
      record::type_of<rs::SendDraftResponse>()));
  (void)router.post("/get_draft")(handler::make_route(
      "get_draft", route_doc("Get a draft."),
      service_route<GoogleMailDraftsService, rq::GetDraftRequest>(deps, helpers::get_draft), params,
      record::type_of<rs::GetDraftResponse>()));
  (void)router.post("/modify_draft")(handler::make_route(
      "modify_draft", route_doc("Update a draft."),
      service_route<GoogleMailDraftsService, rq::ModifyDraftRequest>(deps, helpers::modify_draft), params,
      record::type_of<rs::ModifyDraftResponse>()));
}

}  // namespace vesk::google_mail::routes
