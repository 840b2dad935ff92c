#include "handler/decorators.hpp"
#include "handler/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::handler {
namespace {

RouteHandlerPtr route_fn(const std::string& name) {
  return std::make_shared<RouteHandler>(name, "", std::vector<Param>{}, std::nullopt,
                                        [](const RouteArgs&) { return RouteResult(); });
}

// "GET P f" rows for comparison.
std::vector<std::string> listing(const Router& router) {
  std::vector<std::string> rows;
  for (const Route& r : router.get_routes()) {
    rows.push_back(std::string(method_name(r.method)) + " " + r.path + " " + r.handler->name());
  }
  return rows;
}

struct Registration {
  HttpMethod method;
  const char* path;
  const char* function;
};

struct OrderCase {
  const char* name;
  std::vector<Registration> registrations;
  std::vector<std::string> expected;
};

TEST(Router, ListsByPathThenMethodInOrderOfFirstRegistration) {
  const OrderCase kCases[] = {
      {"nothing registered", {}, {}},
      {"two methods on one path",
       {{HttpMethod::GET, "/p", "f"}, {HttpMethod::POST, "/p", "g"}},
       {"GET /p f", "POST /p g"}},
      {"a repeated method and path replaces in place",
       {{HttpMethod::POST, "/p", "f"}, {HttpMethod::GET, "/q", "g"}, {HttpMethod::POST, "/p", "h"}},
       {"POST /p h", "GET /q g"}},
      {"paths are stored exactly as given",
       {{HttpMethod::GET, "/p", "f"}, {HttpMethod::GET, "/p/", "g"}, {HttpMethod::GET, "", "h"}},
       {"GET /p f", "GET /p/ g", "GET  h"}},
      {"methods group under their path",
       {{HttpMethod::DELETE, "/a", "f"}, {HttpMethod::HEAD, "/b", "g"}, {HttpMethod::OPTIONS, "/a", "h"}},
       {"DELETE /a f", "OPTIONS /a h", "HEAD /b g"}},
  };
  for (const OrderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Router router;
    for (const Registration& r : c.registrations) router.add_route(r.method, r.path, route_fn(r.function));
    EXPECT_EQ(listing(router), c.expected);
  }
}

TEST(Router, DecoratorsRegisterEveryMethodAndHandBackTheFunction) {
  Router router;
  const RouteHandlerPtr f = route_fn("f");
  EXPECT_EQ(router.route("/p", {HttpMethod::POST, HttpMethod::PUT})(f), f);
  EXPECT_EQ(router.route("/empty", std::vector<HttpMethod>{})(route_fn("e"))->name(), "e");
  (void)router.route("/twice", {HttpMethod::POST, HttpMethod::POST})(route_fn("t"));
  (void)router.get("/g")(route_fn("g"));
  (void)router.post("/g")(route_fn("p"));
  (void)router.put("/g")(route_fn("u"));
  (void)router.patch("/g")(route_fn("a"));
  (void)router.del("/g")(route_fn("d"));
  EXPECT_EQ(listing(router), (std::vector<std::string>{"POST /p f", "PUT /p f", "POST /twice t", "GET /g g",
                                                       "POST /g p", "PUT /g u", "PATCH /g a", "DELETE /g d"}));
  EXPECT_EQ(router.get_routes().front().handler, f);
}

TEST(Router, ListingIsASnapshot) {
  Router router;
  router.add_route(HttpMethod::GET, "/a", route_fn("a"));
  const std::vector<Route> before = router.get_routes();
  router.add_route(HttpMethod::GET, "/b", route_fn("b"));
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(router.get_routes().size(), 2u);
}

TEST(Router, MarksBelongToTheFunctionAndAreSeenAfterRegistration) {
  Router router;
  const RouteHandlerPtr f = route_fn("f");
  const RouteHandlerPtr unmarked = route_fn("u");
  (void)router.get("/one")(f);
  (void)router.get("/two")(f);
  (void)router.get("/three")(unmarked);
  EXPECT_EQ(mark_public(exclude_from_mcp(f)), f);
  (void)exclude_from_mcp(f);
  for (const Route& r : router.get_routes()) {
    SCOPED_TRACE(r.path);
    const bool marked = r.handler == f;
    EXPECT_EQ(r.handler->is_public(), marked);
    EXPECT_EQ(r.handler->is_excluded_from_mcp(), marked);
    EXPECT_FALSE(r.handler->keeps_keys());
  }
}

TEST(Router, RegistersWhileOthersList) {
  Router router;
  constexpr int kRoutes = 500;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kRoutes; ++i) router.add_route(HttpMethod::POST, "/tool" + std::to_string(i), route_fn("t"));
    done = true;
  });
  std::size_t last = 0;
  while (!done) {
    const std::size_t now = router.get_routes().size();
    EXPECT_GE(now, last);
    last = now;
  }
  writer.join();
  EXPECT_EQ(router.get_routes().size(), static_cast<std::size_t>(kRoutes));
}

TEST(HttpMethod, NamesAndTextForms) {
  EXPECT_EQ(static_cast<int>(HttpMethod::GET), 1);
  EXPECT_EQ(static_cast<int>(HttpMethod::OPTIONS), 7);
  EXPECT_EQ(method_name(HttpMethod::PATCH), "PATCH");
  EXPECT_EQ(to_string(HttpMethod::GET), "HttpMethod.GET");
  EXPECT_EQ(method_from_name("DELETE"), HttpMethod::DELETE);
  EXPECT_FALSE(method_from_name("get").has_value());
}

}  // namespace
}  // namespace vesk::handler
