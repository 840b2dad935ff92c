#include "github/routes/repositories.hpp"

#include "github/helpers/commits.hpp"
#include "github/helpers/metrics.hpp"
#include "github/helpers/repositories.hpp"
#include "github/requests/collaborators.hpp"
#include "github/requests/commits.hpp"
#include "github/requests/releases.hpp"
#include "github/requests/repositories.hpp"
#include "github/routes/doc.hpp"
#include "github/helpers/statistics/contributor_search.hpp"
#include "handler/decorators.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "record/typed_record.hpp"

namespace vesk::github::routes {

using namespace requests;

void add_repository_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/list_commits")(handler::make_route(
      "get_commits",
      route_doc("Lists the commits of a repository. The commits can be filtered by various parameters."),
      [deps](const GetCommitsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        CommitListQuery query;
        query.sha = request.sha;
        query.path = request.path;
        query.author = request.author;
        query.committer = request.committer;
        query.since = request.since;
        query.until = request.until;
        query.per_page = request.per_page;
        query.page = request.page;
        const auto [commits, meta] = get_repository_commits(*deps.http, *credential, request.owner, request.repo, query);
        return handler::DataMeta{record::to_json(commits), meta.to_json()};
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));

  (void)router.post("/search_commits")(handler::task_time_when_waiting(handler::exclude_from_mcp(handler::make_route(
      "search_commits",
      route_doc("Searches the commits of a repository. The commits can be filtered by various parameters."),
      [deps](const SearchCommitsRequest& request, const handler::ExposedDefaultHeaders& http_headers) -> handler::RouteResult {
        const Credential credential = deps.credentials_for(http_headers);
        // The body's response_fields stand in for empty fields here.
        auto [result, errors] = search_repository_commits(deps.settings.search, *credential, commit_search_args(request));
        const auto* processing = result.if_contains("is_processing");
        if (processing != nullptr && processing->is_bool() && processing->as_bool()) {
          return json::Value(json::Object{{"is_processing", true}, {"repositories", result.at("repositories")}});
        }
        const auto* authors = result.if_contains("author_commit_counts");
        json::Object meta{{"repositories", result.at("repositories")},
                          {"total", result.at("total_commits")},
                          {"author_summary", authors != nullptr ? *authors : json::Value(nullptr)},
                          {"errors", std::move(errors)}};
        return handler::DataMeta{std::move(result.at("commits")), std::move(meta)};
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}, std::nullopt))));

  (void)router.post("/list_collaborators")(handler::make_route(
      "get_collaborators", route_doc("Gets the list of collaborators of a repository."),
      [deps](const GetCollaboratorsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        const auto [collaborators, meta] = get_repository_collaborators(
            *deps.http, *credential, request.owner, request.repo,
            {request.affiliation, request.permission, request.per_page, request.page});
        return handler::DataMeta{record::to_json(collaborators), meta.to_json()};
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));

  (void)router.post("/list_releases")(handler::make_route(
      "get_releases", route_doc("Lists the releases of a repository."),
      [deps](const GetReleasesRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        const auto [releases, meta] =
            get_repository_releases(*deps.http, *credential, request.owner, request.repo, request.per_page, request.page);
        return handler::DataMeta{record::to_json(releases), meta.to_json()};
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));

  (void)router.post("/list_contributors")(handler::make_route(
      "get_contributors", route_doc("Lists the contributors of a repository."),
      [deps](const GetContributorsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        // Anonymous contributors only when asked for: GitHub reads any anon value as yes.
        const auto anon = request.anon.value_or(false) ? std::optional<std::string>("true") : std::nullopt;
        auto [contributors, meta] = get_repository_contributors(*deps.http, *credential, request.owner, request.repo,
                                                                anon, request.per_page, request.page);
        return handler::DataMeta{std::move(contributors), meta.to_json()};
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));

  // Language names are GitHub's ("C++", "CMake"): re-casing them would name other languages.
  (void)router.post("/list_languages")(handler::keep_keys(handler::make_route(
      "get_languages", route_doc("Lists the languages of a repository."),
      [deps](const BasicRepositoryRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        return get_repository_languages(*deps.http, *credential, request.owner, request.repo);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)},
      record::Type::map(record::Type::str(), record::Type::any()))));

  (void)router.post("/search_contributions")(handler::make_route(
      "search_contributions", route_doc("Searches the contributions of a repository."),
      [deps](const SearchContributorsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const Credential credential = deps.credentials_for(http_headers);
        return statistics::search_contributors(*deps.http, *credential, request.name, request.repositories,
                                               request.since, request.until);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}));
}

}  // namespace vesk::github::routes
