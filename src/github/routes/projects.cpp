#include "github/routes/projects.hpp"

#include "github/responses/project.hpp"
#include "github/helpers/project_items.hpp"
#include "github/tasks/get_list_project_items_task.hpp"
#include "github/helpers/projects.hpp"
#include "github/requests/projects.hpp"
#include "handler/decorators.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::routes {
namespace {

std::string project_doc(const std::string& summary, const std::string& usage, const std::string& returns) {
  return summary + "\n\n" + usage +
         "        Args:\n"
         "            request: The request object.\n"
         "            http_headers: The HTTP headers object.\n\n"
         "        Returns:\n"
         "            " +
         returns + "\n        ";
}

const std::string kFieldsUsage =
    "        Retrieves every custom field configured for the project: its ID and name, its data type\n"
    "        (text, number, date, single_select, iteration), its options (single_select fields), its\n"
    "        configuration (iteration fields), and its creation and update timestamps.\n\n";

}  // namespace

using namespace requests;

void add_project_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/list_project_items")(handler::task_time_when_waiting(handler::exclude_from_mcp(handler::make_route(
      "list_project_items",
      project_doc("List items in a GitHub Project V2.", "", "The page of items with its meta, or the summary."),
      [deps](const GithubListProjectCardsRequest& request,
             const handler::ExposedDefaultHeaders& http_headers) -> handler::RouteResult {
        const Credential credential = deps.credentials_for(http_headers);
        auto answer = get_items_from_project(deps.settings.search, *credential, request);
        // A new object per answer: the collection was left to a worker.
        if (!answer) return json::Value(json::Object{{"is_processing", true}});
        return handler::DataMeta{std::move(answer->at(0)), std::move(answer->at(1))};
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)},
      record::Type::union_of({record::Type::list(record::type_of<ProjectItem>()),
                              record::type_of<ProjectSummary>()})))));

  (void)router.post("/add_project_item")(handler::make_route(
      "add_project_item", project_doc("Add an item to a GitHub Project V2.", "", "The added project item."),
      [deps](const GithubAddProjectItemRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        return add_item_to_project(*deps.http, *credential, deps.settings.cache, request.organization,
                                   request.project_number, request.repository, request.content_number,
                                   describe_enum(request.content_type).text(request.content_type));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)},
      record::Type::map(record::Type::str(), record::Type::any())));

  (void)router.post("/get_project_item")(handler::make_route(
      "get_project_item",
      project_doc("Get a specific item from a GitHub Project V2.", "", "The project item."),
      [deps](const GithubGetProjectItemRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        return get_project_item(*deps.http, *credential, deps.settings.cache, request.organization,
                                request.project_number, request.item_id, request.force_new.value_or(false));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)},
      record::Type::map(record::Type::str(), record::Type::any())));

  (void)router.post("/update_project_item")(handler::make_route(
      "update_project_item",
      project_doc("Update one or more field values for a GitHub Project V2 item.", "", "The updated project item."),
      [deps](const GithubUpdateProjectItemRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        json::Array fields;
        for (const auto& field : request.fields) fields.push_back(json::Object{{"id", field.id}, {"value", field.value}});
        return update_project_item(*deps.http, *credential, deps.settings.cache, request.organization,
                                   request.project_number, request.item_id, fields);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)},
      record::Type::map(record::Type::str(), record::Type::any())));

  (void)router.post("/list_projects")(handler::make_route(
      "list_projects", project_doc("List projects in a GitHub Organization.", "", "The projects and page meta."),
      [deps](const GithubListProjectsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        ProjectListQuery query;
        query.force_new = request.force_new.value_or(false);
        query.query = request.query;
        query.order_by = request.order_by.value_or(OrderByField::NUMBER);
        query.direction = request.direction.value_or(OrderByDirection::DESC);
        query.per_page = request.per_page;
        query.page = request.page;
        return get_projects_list(*deps.http, *credential, deps.settings.cache, request.organization, query);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));

  (void)router.post("/list_project_fields")(handler::make_route(
      "list_project_fields",
      project_doc("List all fields for a specific organization-owned project.", kFieldsUsage,
                  "A dictionary with \"data\" (the list of field dictionaries) and \"meta\" (the pagination\n"
                  "            metadata with page, limit, total, and so on)."),
      [deps](const GithubListProjectFieldsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        ProjectFieldsQuery query;
        query.per_page = request.per_page.value_or(30);
        query.before = request.before;
        query.after = request.after;
        query.force_new = request.force_new.value_or(false);
        auto [fields, meta] = list_project_fields(*deps.http, *credential, deps.settings.cache, request.organization,
                                                  request.project_number, query);
        // One object holding both: the envelope's data, with no meta of its own.
        return json::Value(json::Object{{"data", std::move(fields)}, {"meta", record::to_json(meta)}});
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)},
      record::Type::map(record::Type::str(), record::Type::any())));
}

}  // namespace vesk::github::routes
