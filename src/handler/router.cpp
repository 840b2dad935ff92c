#include "handler/router.hpp"

#include <mutex>

namespace vesk::handler {

RouteHandlerPtr Router::Decorator::operator()(RouteHandlerPtr handler) const {
  for (const HttpMethod method : methods_) router_->add_route(method, path_, handler);
  return handler;
}

void Router::add_route(HttpMethod method, std::string path, RouteHandlerPtr handler) {
  std::unique_lock lock(mutex_);
  auto [position, fresh] = index_.try_emplace(path, routes_.size());
  if (fresh) routes_.push_back({std::move(path), {}});
  PathEntry& entry = routes_[position->second];
  for (auto& [existing, function] : entry.methods) {
    if (existing == method) {
      function = std::move(handler);
      return;
    }
  }
  entry.methods.emplace_back(method, std::move(handler));
}

Router::Decorator Router::route(std::string path, std::vector<HttpMethod> methods) {
  return Decorator(*this, std::move(path), std::move(methods));
}

Router::Decorator Router::route(std::string path, HttpMethod method) {
  return Decorator(*this, std::move(path), {method});
}

std::vector<Route> Router::get_routes() const {
  std::shared_lock lock(mutex_);
  std::vector<Route> out;
  for (const PathEntry& entry : routes_) {
    for (const auto& [method, handler] : entry.methods) out.push_back({method, entry.path, handler});
  }
  return out;
}

}  // namespace vesk::handler
