#pragma once
// Handler for plugin routes with support for all HTTP methods. A plugin registers its
// route functions here by method and path; the serving side and the route catalogue list
// them. The table only records: it never wraps, validates or normalises anything.
//
// Registration and listing may run at the same time (a remote tool catalogue adds routes
// while the server is answering), so the table is guarded.

#include "handler/http_method.hpp"
#include "handler/route_handler.hpp"
#include "host/runtime/mutex.hpp"

#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::handler {

struct Route {
  HttpMethod method;
  std::string path;
  RouteHandlerPtr handler;
};

class Router {
 public:
  // Registers the function it is applied to, under each of its methods in order, and
  // hands back that same function.
  class Decorator {
   public:
    RouteHandlerPtr operator()(RouteHandlerPtr handler) const;

   private:
    friend class Router;
    Decorator(Router& router, std::string path, std::vector<HttpMethod> methods)
        : router_(&router), path_(std::move(path)), methods_(std::move(methods)) {}

    Router* router_;
    std::string path_;
    std::vector<HttpMethod> methods_;
  };

  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A path new to the table goes after all others; a method new to its path goes after
  // the path's others; a method already there keeps its place and gets the new function.
  // The path is stored exactly as given ("/x" and "/x/" are two paths).
  void add_route(HttpMethod method, std::string path, RouteHandlerPtr handler);

  [[nodiscard]] Decorator route(std::string path, std::vector<HttpMethod> methods);
  [[nodiscard]] Decorator route(std::string path, HttpMethod method);
  [[nodiscard]] Decorator get(std::string path) { return route(std::move(path), HttpMethod::GET); }
  [[nodiscard]] Decorator post(std::string path) { return route(std::move(path), HttpMethod::POST); }
  [[nodiscard]] Decorator put(std::string path) { return route(std::move(path), HttpMethod::PUT); }
  [[nodiscard]] Decorator patch(std::string path) { return route(std::move(path), HttpMethod::PATCH); }
  // DELETE ("delete" is taken by the language).
  [[nodiscard]] Decorator del(std::string path) { return route(std::move(path), HttpMethod::DELETE); }

  // A snapshot: grouped by path in order of first registration, within a path the
  // methods in order of first registration. Later registrations do not change it.
  [[nodiscard]] std::vector<Route> get_routes() const;

 private:
  struct PathEntry {
    std::string path;
    std::vector<std::pair<HttpMethod, RouteHandlerPtr>> methods;
  };

  mutable host::runtime::SharedThreadMutex mutex_;
  std::vector<PathEntry> routes_ VESK_GUARDED_BY(mutex_);
  // Position of each path in routes_, so large tool catalogues register in linear time.
  std::unordered_map<std::string, std::size_t> index_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::handler
