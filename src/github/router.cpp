#include "github/router.hpp"

#include "github/routes/admin.hpp"
#include "github/routes/issues.hpp"
#include "github/routes/metrics.hpp"
#include "github/routes/projects.hpp"
#include "github/routes/pull_requests.hpp"
#include "github/routes/repositories.hpp"
#include "handler/router.hpp"

namespace vesk::github {

GithubApiRoutes::GithubApiRoutes(handler::Router& router, RouteDeps deps) : deps_(std::move(deps)) {
  routes::add_issue_routes(router, deps_);
  routes::add_repository_routes(router, deps_);
  routes::add_pull_request_routes(router, deps_);
  routes::add_metrics_routes(router, deps_);
  routes::add_project_routes(router, deps_);
  routes::add_admin_routes(router, deps_);
}

}  // namespace vesk::github
