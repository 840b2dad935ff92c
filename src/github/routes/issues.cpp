#include "github/routes/issues.hpp"

#include "github/services/graphql/issue.hpp"
#include "github/helpers/issue_search.hpp"
#include "github/helpers/issues.hpp"
#include "github/helpers/search.hpp"
#include "github/responses/cursor_meta.hpp"
#include "github/requests/issue.hpp"
#include "github/routes/doc.hpp"
#include "github/routes/fields_from_response.hpp"
#include "github/routes/search_answer.hpp"
#include "handler/decorators.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::routes {

using namespace requests;

void add_issue_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/create_issue")(handler::make_route(
      "create_issue_handler", route_doc("Create an issue in the repository."),
      [deps](const CreateIssueRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        const NewIssue issue{request.title, request.body, request.assignees, request.labels, request.milestone};
        return record::to_json(create_issue(*deps.http, *credential, request.owner, request.repo, issue));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));

  (void)router.post("/get_issue")(handler::make_route(
      "get_issue_handler", route_doc("Get an issue in the repository."),
      [deps](const GetIssueRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        const auto issue = gql_get_issue(*deps.http, *credential, request.owner, request.repo, request.issue_number);
        return issue ? record::to_json(*issue) : json::Value(nullptr);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));

  (void)router.post("/list_issues")(handler::make_route(
      "list_issues", route_doc("List all issues in the repository."),
      [deps](const GQLListIssuesRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        ListIssuesOptions options;
        if (request.order_by) options.order_by = describe_enum(*request.order_by).text(*request.order_by);
        if (request.direction) options.direction = describe_enum(*request.direction).text(*request.direction);
        options.per_page = request.per_page;
        options.cursor = request.cursor;
        options.from_last = request.from_last.value_or(false);
        options.filter_by = request.filter_by;
        return gql_list_issues(*deps.http, *credential, request.owner, request.repo, options);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));

  (void)router.post("/list_issues_comments")(handler::make_route(
      "list_issues_comments", route_doc("List all issues in the repository."),
      [deps](const GetIssueCommentsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        IssueCommentsQuery query;
        query.force_new = request.force_new.value_or(false);
        query.created_at_from = request.created_at_from;
        query.created_at_to = request.created_at_to;
        query.updated_at_from = request.updated_at_from;
        query.updated_at_to = request.updated_at_to;
        query.per_page = request.per_page;
        query.page = request.page;
        query.order_by = request.order_by;
        query.direction = request.direction;
        auto [comments, meta] = get_issue_comments(*deps.http, *credential, *deps.settings.cache, request.owner,
                                                   request.repo, request.issue_number, query);
        return handler::DataMeta{json::Value(std::move(comments)), json::Value(std::move(meta))};
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)},
      record::Type::list(record::Type::any())));

  (void)router.post("/add_issue_comment")(handler::make_route(
      "add_issue_comment", route_doc("Add a comment to an issue in the repository."),
      [deps](const AddIssueCommentRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        return add_issue_comment(*deps.http, *credential, request.owner, request.repo, request.issue_number,
                                 request.body, deps.settings.cache);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)},
      record::Type::map(record::Type::str(), record::Type::any())));

  (void)router.post("/search_issues")(handler::task_time_when_waiting(handler::exclude_from_mcp(handler::make_route(
      "search_all_issues", route_doc("List all issues in the repository."),
      [deps](SearchIssuesRequest request, const handler::ExposedDefaultHeaders& http_headers) -> handler::RouteResult {
        const Credential credential = deps.credentials_for(http_headers);
        fields_from_response(request.fields, request.response_fields);
        auto answer = search_issues(deps.settings.search, *credential, request);
        if (!answer) return json::Value(json::Object{{"is_processing", true}});
        return handler::DataMeta{std::move(answer->at("data")), std::move(answer->at("meta"))};
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}, std::nullopt))));

  (void)router.post("/github_search_issue")(handler::make_route(
      "github_search_issue", route_doc("Search issues in the repository."),
      [deps](const GithubSearchIssuePrRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        return search_answer(github_search(*deps.http, *credential, request.query, SearchType::IS_ISSUE,
                                           {request.sort, request.order, request.page, request.per_page}));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}, record::Type::any()));
}

}  // namespace vesk::github::routes
