#pragma once
// The GitHub route registry: builds the credential every GitHub route acts
// with and registers the six route groups on the plugin's router in their
// fixed order (issues, repositories, pull requests, metrics, projects,
// admin), behind the integration routes.

#include "github/route_deps.hpp"

#include <memory>

namespace vesk::handler {
class Router;
}  // namespace vesk::handler

namespace vesk::github {

class GithubApiRoutes {
 public:
  static constexpr std::string_view INTEGRATION_NAME = github::INTEGRATION_NAME;

  // Registers every GitHub route on `router`; `deps` is copied into them.
  GithubApiRoutes(handler::Router& router, RouteDeps deps);

 private:
  RouteDeps deps_;
};

}  // namespace vesk::github
