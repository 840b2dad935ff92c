#include "github/routes/pull_requests.hpp"

#include "github/services/graphql/pull_request.hpp"
#include "github/helpers/pull_request_search.hpp"
#include "github/helpers/search.hpp"
#include "github/responses/cursor_meta.hpp"
#include "github/requests/issue.hpp"
#include "github/requests/pull_requests.hpp"
#include "github/routes/doc.hpp"
#include "github/routes/fields_from_response.hpp"
#include "github/routes/search_answer.hpp"
#include "handler/decorators.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::routes {

using namespace requests;

void add_pull_request_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/list_pull_requests")(handler::make_route(
      "list_pull_requests",
      route_doc("Lists the pull requests of a repository.",
                "request: The request model containing pull request listing details."),
      [deps](const GQLListPullRequestsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        ListPullRequestsOptions options;
        options.states = request.states;
        options.labels = request.labels;
        options.head = request.head;
        options.base = request.base;
        options.per_page = request.per_page;
        options.cursor = request.cursor;
        options.from_last = request.from_last.value_or(false);
        if (request.order_by) options.order_by = describe_enum(*request.order_by).text(*request.order_by);
        if (request.direction) options.direction = describe_enum(*request.direction).text(*request.direction);
        return gql_list_pull_requests(*deps.http, *credential, request.owner, request.repo, options);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));

  (void)router.post("/search_pull_requests")(handler::task_time_when_waiting(handler::exclude_from_mcp(handler::make_route(
      "search_pr",
      route_doc("Searches the pull requests of a repository.",
                "request: The request model containing pull request search details."),
      [deps](SearchPullRequestsRequest request, const handler::ExposedDefaultHeaders& http_headers) -> handler::RouteResult {
        const Credential credential = deps.credentials_for(http_headers);
        fields_from_response(request.fields, request.response_fields);
        auto answer = search_pull_requests(deps.settings.search, *credential, request);
        if (!answer) return json::Value(json::Object{{"is_processing", true}});
        return handler::DataMeta{std::move(answer->at("data")), std::move(answer->at("meta"))};
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}, std::nullopt))));

  (void)router.post("/get_pull")(handler::make_route(
      "get_pull",
      route_doc("Get on pull request of a repository.",
                "request: The request model containing pull request listing details."),
      [deps](const GetPullRequestRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        const auto pull = gql_get_pull_request(*deps.http, *credential, request.owner, request.repo, request.pull_number);
        return pull ? record::to_json(*pull) : json::Value(nullptr);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)},
      record::type_of<GQLPullRequest>()));

  (void)router.post("/github_search_pr")(handler::make_route(
      "github_search_pr", route_doc("Search pull requests in the repository."),
      [deps](const GithubSearchIssuePrRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        return search_answer(github_search(*deps.http, *credential, request.query, SearchType::IS_PR,
                                           {request.sort, request.order, request.page, request.per_page}));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));
}

}  // namespace vesk::github::routes
