#include "handler/make_route.hpp"
#include "handler_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace vesk::handler {
namespace {

using testing::RecordingHandler;
using testing::SearchRequest;

RouteHandlerPtr search_route(std::string doc) {
  return make_route("search", std::move(doc), [](const SearchRequest&) { return json::Value(); }, {param("request")});
}

// A "request" that is no record, as a route built by hand may have
// (make_route refuses one): no request body.
RouteHandlerPtr empty_body_route() {
  return std::make_shared<RouteHandler>(
      "ping", "", std::vector<Param>{{"request", record::type_of<std::int64_t>(), json::Value(0)}}, std::nullopt,
      [](RouteArgs&) { return RouteResult(json::Value()); });
}

TEST(RouteCatalogue, ListsEveryRouteAsTheHandlerServesIt) {
  RecordingHandler handler;
  auto router = std::make_shared<Router>();
  (void)router->post("/search")(search_route("Search things.\n    Indented line."));
  (void)router->get("/search")(search_route(""));
  (void)router->del("/items/{id}")(search_route("Delete."));
  (void)router->put("/ping")(empty_body_route());
  const Plugin plugin(PluginInfo{"github", "1", "", ""}, router);

  const json::Array routes = handler.get_plugin_routes(plugin);
  EXPECT_EQ(handler.extractor_requests, 1);
  ASSERT_EQ(routes.size(), 4u);

  std::vector<std::string> keys;
  for (const auto& member : routes[0].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "plugin_path", "path", "docstring", "parameters",
                                            "request_body", "response"}));
  EXPECT_EQ(routes[0].at("method"), "POST");
  EXPECT_EQ(routes[0].at("plugin_path"), "/search");
  EXPECT_EQ(routes[0].at("path"), "/apigithub/search");
  EXPECT_EQ(routes[0].at("docstring"), "Search things.\n    Indented line.");
  EXPECT_EQ(routes[0].at("request_body").at("title"), "SearchRequest");
  EXPECT_EQ(routes[0].at("parameters").at("request").at("schema").at("title"), "SearchRequest");
  EXPECT_EQ(json::dump(routes[0].at("response")), R"({"type":"any"})");

  EXPECT_EQ(routes[1].at("method"), "GET");
  EXPECT_EQ(routes[1].at("plugin_path"), "/search");
  EXPECT_EQ(routes[1].at("docstring"), "No description available");
  EXPECT_FALSE(routes[1].as_object().contains("request_body"));
  EXPECT_FALSE(routes[2].as_object().contains("request_body"));
  EXPECT_EQ(routes[3].at("method"), "PUT");
  EXPECT_FALSE(routes[3].as_object().contains("request_body"));
}

TEST(RouteCatalogue, EmptyAndMissingRouters) {
  RecordingHandler handler("/v2");
  const Plugin without_router(PluginInfo{"x", "1", "", ""}, nullptr);
  EXPECT_TRUE(handler.get_plugin_routes(without_router).empty());
  EXPECT_EQ(handler.extractor_requests, 0);

  const Plugin empty(PluginInfo{"x", "1", "", ""}, std::make_shared<Router>());
  EXPECT_TRUE(handler.get_plugin_routes(empty).empty());
  EXPECT_EQ(handler.extractor_requests, 1);

  handler.extractor = nullptr;
  auto router = std::make_shared<Router>();
  (void)router->get("/a")(search_route(""));
  const Plugin with_routes(PluginInfo{"x", "1", "", ""}, router);
  EXPECT_THROW((void)handler.get_plugin_routes(with_routes), std::logic_error);
}

}  // namespace
}  // namespace vesk::handler
