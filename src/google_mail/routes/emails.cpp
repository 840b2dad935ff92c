#include "google_mail/helpers/emails.hpp"
#include "google/service_route.hpp"
#include "google_mail/requests/emails.hpp"
#include "google_mail/responses/emails.hpp"
#include "google_mail/routes/groups.hpp"
#include "google_mail/routes/route_doc.hpp"
#include "google_mail/services/emails.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google_mail::routes {

void add_email_routes(handler::Router& router, const google::RouteDeps& deps) {
  using google::service_route;
  using services::GoogleMailEmailsService;
  namespace rq = requests;
  namespace rs = responses;
  const handler::ParamDecl params[]{handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)};
  (void)router.post("/send_email")(handler::make_route(
      "send_email", route_doc("Create a new email."),
      service_route<GoogleMailEmailsService, rq::CreateEmailsRequest>(deps, helpers::send_email), params,
      record::type_of<rs::SimpleEmailResponse>()));
  (void)router.post("/list_emails")(handler::make_route(
      "list_emails", route_doc("List emails in the user's mailbox."),
      service_route<GoogleMailEmailsService, rq::ListEmailsRequest>(deps, helpers::list_emails), params,
      record::type_of<rs::ListEmailsResponse>()));
  (void)router.post("/get_email_details")(handler::make_route(
      "get_email_details", route_doc("Get email details by ID."),
      service_route<GoogleMailEmailsService, rq::GetEmailDetailsRequest>(deps, helpers::get_email_details), params,
      record::type_of<rs::GetEmailResponse>()));
  (void)router.post("/modify_email")(handler::make_route(
      "modify_email", route_doc("Modify email labels."),
      service_route<GoogleMailEmailsService, rq::ModifyEmailRequest>(deps, helpers::modify_email), params,
      record::type_of<rs::ModifyEmailResponse>()));
  (void)router.post("/delete_email")(handler::make_route(
      "delete_email", route_doc("Delete email by ID."),
      service_route<GoogleMailEmailsService, rq::DeleteEmailRequest>(deps, helpers::delete_email), params,
      record::type_of<rs::DeleteEmailResponse>()));
  (void)router.post("/trash_email")(handler::make_route(
      "trash_email", route_doc("Trash email by ID."),
      service_route<GoogleMailEmailsService, rq::TrashEmailRequest>(deps, helpers::trash_email), params,
      record::type_of<rs::TrashEmailResponse>()));
  (void)router.post("/untrash_email")(handler::make_route(
      "untrash_email", route_doc("Untrash email by ID."),
      service_route<GoogleMailEmailsService, rq::UntrashEmailRequest>(deps, helpers::untrash_email), params,
      record::type_of<rs::SimpleEmailResponse>()));
}

}  // namespace vesk::google_mail::routes
