#include "host/errors.hpp"
#include "host/logging.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"
#include "web/in_process_client.hpp"
#include "web/path_template.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::web {
namespace {

// A handler that names itself and echoes what routing gave it.
Handler tagged(std::string tag) {
  return [tag](Request& r) {
    json::Object params;
    for (const auto& [k, v] : r.path_params) params[k] = json::String(v);
    return json_response(json::Object{{"route", tag}, {"params", params}, {"path", r.path}, {"root", r.root_path}});
  };
}

struct RouteCase {
  const char* method;
  const char* target;
  int status;
  const char* route;   // tag of the route that answers, "" for none
  const char* params;  // the path params as JSON, "" to skip
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_->get("/items/{id}", tagged("item"));
    app_->get("/items/special", tagged("special"));  // registered later, still wins: literal beats parameter
    app_->get("/items/{id}/tags/{tag}", tagged("item-tag"));
    app_->post("/items/{id}", tagged("item-post"));
    app_->get("/files/{rest:path}", tagged("files"));
    app_->get("/files/{name}/info", tagged("file-info"));
    app_->get("/trailing", tagged("no-slash"));
    app_->get("/trailing/", tagged("slash"));
    app_->get("/", tagged("root"));
    app_->get("/dup", tagged("first"));
    app_->get("/dup", tagged("second"));  // same path and method: the first keeps answering
    app_->add_route("/multi", {"put", "PATCH"}, tagged("multi"));
    app_->get("/.well-known/oauth-protected-resource/{resource_path:path}", tagged("well-known"));
  }
  std::shared_ptr<App> app_ = std::make_shared<App>();
};

TEST_F(RouterTest, ChoosesTheMostSpecificRouteThenTheFirstRegistered) {
  const RouteCase cases[] = {
      {"GET", "/items/7", 200, "item", R"({"id":"7"})"},
      {"GET", "/items/special", 200, "special", "{}"},
      // The literal route takes only GET (and HEAD): other methods fall to the parameter route.
      {"HEAD", "/items/special", 200, "special", ""},
      {"POST", "/items/special", 200, "item-post", R"({"id":"special"})"},
      {"GET", "/items/a%20b", 200, "item", R"({"id":"a b"})"},
      {"GET", "/items/7/tags/x", 200, "item-tag", R"({"id":"7","tag":"x"})"},
      {"POST", "/items/7", 200, "item-post", R"({"id":"7"})"},
      {"HEAD", "/items/7", 200, "item", ""},
      {"GET", "/files/a/b/c.txt", 200, "files", R"({"rest":"a/b/c.txt"})"},
      {"GET", "/files/", 200, "files", R"({"rest":""})"},
      {"GET", "/files/x/info", 200, "file-info", R"({"name":"x"})"},
      {"GET", "/trailing", 200, "no-slash", "{}"},
      {"GET", "/trailing/", 200, "slash", "{}"},
      {"GET", "/", 200, "root", "{}"},
      {"GET", "/dup", 200, "first", "{}"},
      {"PATCH", "/multi", 200, "multi", "{}"},
      {"GET", "/.well-known/oauth-protected-resource/", 200, "well-known", R"({"resource_path":""})"},
      {"GET", "/.well-known/oauth-protected-resource/github/mcp", 200, "well-known",
       R"({"resource_path":"github/mcp"})"},
      // Not found: an empty segment is no value, and a missing slash is not a trailing one.
      {"GET", "/items/", 404, "", ""},
      {"GET", "/items", 404, "", ""},
      {"GET", "/files", 404, "", ""},
      {"GET", "/nowhere", 404, "", ""},
      {"GET", "/.well-known/oauth-protected-resource", 404, "", ""},
  };
  InProcessClient client(app_);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = client.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
      continue;
    }
    if (std::string(c.method) == "HEAD") {
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    const auto body = r.json_body().as_object();
    EXPECT_EQ(body.at("route").as_string(), c.route);
    if (*c.params) {
      EXPECT_EQ(json::dump(body.at("params")), c.params);
    }
  }
}

TEST_F(RouterTest, KnownPathWithOtherMethodIs405WithAllow) {
  InProcessClient client(app_);
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  const Case cases[] = {
      {"DELETE", "/items/7", "GET, HEAD, POST"},
      {"DELETE", "/items/special", "GET, HEAD, POST"},
      {"DELETE", "/dup", "GET, HEAD"},
      {"POST", "/multi", "PATCH, PUT"},
      {"POST", "/files/a/b", "GET, HEAD"},
      {"OPTIONS", "/", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response r = client.request(c.method, c.target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, R"({"detail":"Method Not Allowed"})");
    EXPECT_EQ(r.headers.value_or("allow", "?"), c.allow);
  }
}

TEST(PathTemplateTest, RejectsMalformedTemplates) {
  const char* bad[] = {"items", "/a/{x:path}/b", "/a/{x}.txt", "/a/{x}/{x}", "/a/{x:int}", "/a/{}", "/a/{x-y}"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(PathTemplate{text}, std::invalid_argument);
  }
  App app;
  EXPECT_THROW(app.add_route("/x", {}, tagged("x")), std::invalid_argument);
  EXPECT_THROW(app.mount("/x/", std::make_shared<App>()), std::invalid_argument);
  EXPECT_THROW(app.mount("", std::make_shared<App>()), std::invalid_argument);
}

TEST(MountTest, SubAppSeesRestOfPathAndRootPath) {
  auto inner = std::make_shared<App>();
  inner->get("/mcp", tagged("inner-mcp"));
  inner->get("/", tagged("inner-root"));
  inner->get("/base", [](Request& r) { return text_response(r.base_url()); });
  auto middle = std::make_shared<App>();
  middle->mount("/github", inner);
  auto app = std::make_shared<App>();
  app->get("/github/status", tagged("outer-literal"));  // more specific than the mount
  app->mount("/api", middle);
  app->mount("/github", inner);

  InProcessClient client(app);
  struct Case {
    const char* target;
    int status;
    const char* route;
    const char* path;
    const char* root;
  };
  const Case cases[] = {
      {"/github/mcp", 200, "inner-mcp", "/mcp", "/github"},
      {"/github/", 200, "inner-root", "/", "/github"},
      {"/api/github/mcp", 200, "inner-mcp", "/mcp", "/api/github"},
      {"/github/status", 200, "outer-literal", "/github/status", ""},
      {"/github", 404, "", "", ""},  // the prefix alone is not below it
      {"/github/nope", 404, "", "", ""},
      {"/githubx/mcp", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = client.get(c.target);
    ASSERT_EQ(r.status, c.status);
    if (c.status != 200) continue;
    const auto body = r.json_body().as_object();
    EXPECT_EQ(body.at("route").as_string(), c.route);
    EXPECT_EQ(body.at("path").as_string(), c.path);
    EXPECT_EQ(body.at("root").as_string(), c.root);
  }
  EXPECT_EQ(client.get("/api/github/base").body, "http://in-process/api/github/");
  // A sub-app's 405 comes from the sub-app.
  EXPECT_EQ(client.request("POST", "/github/mcp").status, 405);

  const auto rows = app->routes();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].kind, RouteEntry::Kind::mount);
  EXPECT_EQ(rows[1].path, "/api");
  EXPECT_EQ(rows[1].app, middle);
  EXPECT_EQ(rows[0].methods, std::vector<std::string>{"GET"});
}

TEST(MiddlewareTest, RunsOutermostFirstAndCanRewriteOrShortCircuit) {
  auto app = std::make_shared<App>();
  std::vector<std::string> order;
  app->get("/who", [&order](Request& r) {
    order.push_back("route");
    return text_response(r.headers.value_or("authorization", "none"));
  });
  app->use([&order](Request& r, const Next& next) {
    order.push_back("outer-in");
    Response response = next(r);
    order.push_back("outer-out");
    response.headers.add("x-outer", "1");
    return response;
  });
  app->use([&order](Request& r, const Next& next) {
    order.push_back("inner-in");
    if (r.headers.contains("x-block")) return error_response(401, "blocked");
    // Rewrites a header the way a key-to-bearer step does.
    if (auto key = r.headers.get("x-api-key")) r.headers.set("Authorization", "Bearer " + *key);
    Response response = next(r);
    order.push_back("inner-out");
    return response;
  });
  InProcessClient client(app);

  Response r = client.get("/who", {{"X-Api-Key", "k1"}});
  EXPECT_EQ(r.body, "Bearer k1");
  EXPECT_EQ(r.headers.value_or("x-outer", ""), "1");
  EXPECT_EQ(order, (std::vector<std::string>{"outer-in", "inner-in", "route", "inner-out", "outer-out"}));

  order.clear();
  r = client.get("/who", {{"X-Block", "1"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.value_or("x-outer", ""), "1");
  EXPECT_EQ(order, (std::vector<std::string>{"outer-in", "inner-in", "outer-out"}));

  // Middleware also wraps answers for unknown paths.
  order.clear();
  r = client.get("/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.value_or("x-outer", ""), "1");
}

// An app that has served without middleware takes the first one added from the
// next request on, in front of routes and of unknown paths alike.
TEST(MiddlewareTest, AddedAfterServingAppliesToTheNextRequest) {
  auto app = std::make_shared<App>();
  app->get("/who", [](Request&) { return text_response("route"); });
  InProcessClient client(app);
  EXPECT_EQ(client.get("/who").headers.value_or("x-seen", ""), "");

  app->use([](Request& r, const Next& next) {
    Response response = next(r);
    response.headers.add("x-seen", "1");
    return response;
  });
  for (const char* path : {"/who", "/missing"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(client.get(path).headers.value_or("x-seen", ""), "1");
  }
}

// A kind of failure another module defines, with its own answer shape.
class ValidationFailure : public ErrorAnswer {
 public:
  ValidationFailure() : ErrorAnswer("invalid") {}
  [[nodiscard]] Response to_response() const override {
    return json_response(json::Object{{"detail", json::Array{json::Object{{"loc", json::Array{"body", "x"}}}}}}, 422);
  }
};

struct Foreign : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(ErrorMappingTest, ExceptionsBecomeTheirAnswers) {
  auto app = std::make_shared<App>();
  app->get("/vesk", [](Request&) -> Response { throw host::NotFoundException("Integration not found"); });
  app->get("/vesk-odd", [](Request&) -> Response { throw host::VeskException("odd status", 42); });
  app->get("/http", [](Request&) -> Response { throw HttpError(403, "nope", {{"x-why", "test"}}); });
  app->get("/validation", [](Request&) -> Response { throw ValidationFailure(); });
  app->get("/foreign", [](Request&) -> Response { throw Foreign("mapped"); });
  app->get("/crash", [](Request&) -> Response { throw std::runtime_error("token=secret-value"); });
  app->get("/crash-int", [](Request&) -> Response { throw 7; });
  app->on_exception<Foreign>([](const Foreign& e, const Request&) { return error_response(409, e.what()); });

  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/vesk", 404, R"({"detail":"Integration not found"})"},
      {"/vesk-odd", 500, R"({"detail":"odd status"})"},
      {"/http", 403, R"({"detail":"nope"})"},
      {"/validation", 422, R"({"detail":[{"loc":["body","x"]}]})"},
      {"/foreign", 409, R"({"detail":"mapped"})"},
      {"/crash", 500, R"({"detail":"Internal Server Error"})"},
      {"/crash-int", 500, R"({"detail":"Internal Server Error"})"},
  };
  host::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request request = make_request("GET", c.target);
    const Response r = app->handle(request);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (std::string(c.target) == "/http") {
      EXPECT_EQ(r.headers.value_or("x-why", ""), "test");
    }
    if (std::string(c.target) == "/crash") {
      // Named once, by the context the line is logged in, not by its text.
      const auto lines = log.lines_of_request(request.request_id);
      const std::string line = "web|error|GET /crash failed with an unhandled std::runtime_error";
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
      EXPECT_FALSE(log.contains(request.request_id));
    }
  }
  EXPECT_FALSE(log.contains("secret-value"));

  // In-process callers that want failures get the exception itself.
  InProcessClient raising(app);
  EXPECT_THROW((void)raising.get("/crash"), std::runtime_error);
  EXPECT_EQ(raising.get("/vesk").status, 404);
  InProcessClient answering(app, /*rethrow_unexpected=*/false);
  EXPECT_EQ(answering.get("/crash").status, 500);
}

TEST(ErrorMappingTest, FailuresInMiddlewareAndSubAppsAreMappedToo) {
  auto inner = std::make_shared<App>();
  inner->get("/boom", [](Request&) -> Response { throw Foreign("from inner"); });
  auto app = std::make_shared<App>();
  app->mount("/sub", inner);
  app->on_exception<Foreign>([](const Foreign&, const Request&) { return error_response(418, "outer mapper"); });
  app->use([](Request& r, const Next& next) {
    if (r.path == "/guarded") throw host::UnauthorizedException("Invalid API key.");
    return next(r);
  });
  InProcessClient client(app);
  EXPECT_EQ(client.get("/guarded").status, 401);
  EXPECT_EQ(client.get("/guarded").body, R"({"detail":"Invalid API key."})");
  // The sub-app does not know the exception; its parent's mapper does.
  const Response r = client.get("/sub/boom");
  EXPECT_EQ(r.status, 418);
}

TEST(RouteTableTest, RoutesAddedWhileServingBecomeVisibleWithoutTornReads) {
  auto app = std::make_shared<App>();
  constexpr int kRoutes = 200;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      InProcessClient client(app);
      for (int i = t; !done.load(); i = (i + 7) % kRoutes) {
        const Response r = client.get("/dyn/" + std::to_string(i));
        if (r.status == 200 && r.body != std::to_string(i)) ++bad;
        if (r.status != 200 && r.status != 404) ++bad;
      }
    });
  }
  for (int i = 0; i < kRoutes; ++i) {
    app->get("/dyn/" + std::to_string(i), [i](Request&) { return text_response(std::to_string(i)); });
    if (i % 20 == 0) app->use([](Request& r, const Next& next) { return next(r); });
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  InProcessClient client(app);
  for (int i = 0; i < kRoutes; ++i) ASSERT_EQ(client.get("/dyn/" + std::to_string(i)).body, std::to_string(i));
}

}  // namespace
}  // namespace vesk::web
