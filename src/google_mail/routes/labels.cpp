#include "google/services/user_info.hpp"
#include "google/service_route.hpp"
#include "google_mail/helpers/label_stats.hpp"
#include "google_mail/helpers/labels.hpp"
#include "google_mail/requests/labels.hpp"
#include "google_mail/routes/groups.hpp"
#include "google_mail/routes/route_doc.hpp"
#include "google_mail/services/labels.hpp"
#include "google_mail/tasks/label_stats_task.hpp"
#include "handler/decorators.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google_mail::routes {

void add_label_routes(handler::Router& router, const google::RouteDeps& deps,
                      const tasks::LabelStatsServices& label_stats) {
  using google::service_route;
  using services::GoogleMailLabelsService;
  namespace rq = requests;
  const handler::ParamDecl params[]{handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)};
  (void)router.post("/list_labels")(handler::make_route(
      "list_labels", route_doc("List all labels in the user's mailbox.", {"http_headers: The HTTP headers."}),
      [deps](const handler::ExposedDefaultHeaders& http_headers) -> json::Value {
        return helpers::list_labels(google::service_for<GoogleMailLabelsService>(deps, http_headers));
      },
      {handler::param(handler::kHttpHeadersParam)}));
  (void)router.post("/total_email_perlabel")(handler::task_time_when_waiting(handler::make_route(
      "label_stats",
      route_doc("Get total emails per label with optional waiting.",
                {"request (TotalEmailPerLabelRequest): The request object.",
                 "http_headers (ExposedDefaultHeaders): The HTTP headers."}),
      [deps, label_stats](const rq::TotalEmailPerLabelRequest& request,
                          const handler::ExposedDefaultHeaders& http_headers) {
        const auto credentials = deps.credentials_for(http_headers);
        const google::services::GoogleUserInfoService user_info(*credentials, deps.http);
        auto stats = helpers::handle_label_stats_request(*credentials, user_info, label_stats, request.waiting);
        json::Value data = stats ? std::move(*stats) : json::Value(json::Object{{"is_processing", true}});
        return std::pair<json::Value, json::Value>(std::move(data), nullptr);
      },
      params,
      record::Type::tuple({record::Type::map(record::Type::str(), record::Type::any()),
                           record::Type::optional(record::Type::map(record::Type::str(), record::Type::any()))}))));
  (void)router.post("/get_label_details")(handler::make_route(
      "get_label_details", route_doc("Get label details by ID."),
      service_route<GoogleMailLabelsService, rq::GetLabelDetailsRequest>(deps, helpers::get_label_details), params));
  (void)router.post("/create_labels")(handler::make_route(
      "create_labels", route_doc("Create a new label."),
      service_route<GoogleMailLabelsService, rq::CreateLabelsRequest>(deps, helpers::create_labels), params));
  (void)router.post("/modify_labels")(handler::make_route(
      "modify_labels", route_doc("Modify an existing label."),
      service_route<GoogleMailLabelsService, rq::ModifyLabelsRequest>(deps, helpers::modify_labels), params));
  (void)router.post("/delete_labels")(handler::make_route(
      "delete_labels", route_doc("Delete a label by ID."),
      service_route<GoogleMailLabelsService, rq::DeleteLabelRequest>(deps, helpers::delete_labels), params));
}

}  // namespace vesk::google_mail::routes
