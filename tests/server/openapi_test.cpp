// The OpenAPI document of plugin routes served by WebAppHttpHandler: what it
// says about credentials and operation ids, and how it rewrites the schemas
// the record machinery writes so that every reference resolves inside it and
// validators read the schemas as the server does.

#include "handler/api_key/api_key.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/plugin.hpp"
#include "handler/web/openapi.hpp"
#include "handler/web/web_app_http_handler.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/future.hpp"
#include "json/json.hpp"
#include "record/record_type.hpp"
#include "web/app.hpp"
#include "web/content_coding.hpp"
#include "web/in_process_client.hpp"
#include "web/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vesk::handler {
namespace {

using record::Type;

class FixedPlugin : public Plugin {
 public:
  FixedPlugin(std::string name, std::shared_ptr<Router> router)
      : Plugin({std::move(name), "1", "", ""}, std::move(router)) {}
};

RouteHandlerPtr ping_route(std::string name = "ping") {
  return make_route(std::move(name), "Answers pong.", [] { return json::Value("pong"); });
}

RouteHandlerPtr whoami_route() {
  return make_route(
      "whoami", "Names the caller.",
      [](const ExposedDefaultHeaders& headers) { return json::Value(headers.x_api_key); }, {param("headers")});
}

// A route reading one request record from the body.
RouteHandlerPtr body_route(const std::string& name, const record::RecordTypePtr& request) {
  return std::make_shared<RouteHandler>(name, "", std::vector<Param>{{"request", Type::record(request), std::nullopt}},
                                        std::nullopt,
                                        [](const RouteArgs&) -> RouteResult { return json::Value(nullptr); });
}

// A record tagged by "kind" whose tag has a default, as filter kinds have.
record::RecordTypePtr tagged_record(const std::string& name, const std::string& tag, const std::string& field) {
  return record::RecordBuilder(name)
      .field("kind", Type::literal(json::Array{json::Value(tag)}), {.default_value = json::Value(tag)})
      .field(field, Type::number())
      .build();
}

const json::Object& operation(const json::Value& document, const std::string& path, const std::string& method) {
  return document.at("paths").at(path).at(method).as_object();
}

const json::Object& component(const json::Value& document, const json::Value& ref) {
  const std::string text(ref.as_string());
  return document.at("components").at("schemas").at(text.substr(text.rfind('/') + 1)).as_object();
}

// Every "$ref" and discriminator mapping target of `value`.
void collect_refs(const json::Value& value, std::set<std::string>& refs) {
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) collect_refs(item, refs);
  } else if (const auto* object = value.if_object()) {
    for (const auto& [key, child] : *object) {
      if (key == "$ref" && child.is_string()) refs.emplace(child.as_string());
      if (key == "mapping" && child.is_object()) {
        for (const auto& [tag, target] : child.as_object()) refs.emplace(target.as_string());
      }
      collect_refs(child, refs);
    }
  }
}

TEST(OpenApiTest, OperationsNameTheirPluginAndTheCredentialsTheirRouteChecks) {
  auto router = std::make_shared<Router>();
  router->get("/closed")(ping_route());
  router->post("/mine")(whoami_route());
  router->get("/open")(mark_public(ping_route("open")));
  const auto twice = ping_route("twice");
  router->get("/twice")(twice);
  router->post("/twice")(twice);
  FixedPlugin first("p", router);
  auto other_router = std::make_shared<Router>();
  other_router->get("/closed")(ping_route());
  FixedPlugin second("q", other_router);

  auto app = std::make_shared<web::App>();
  WebAppHttpHandler handler(app, "/c/", std::make_shared<ApiKeyAuthenticationSchema>());
  handler.initialize_plugin(first);
  handler.initialize_plugin(second);
  const json::Value document = build_openapi_document(*app);

  struct Case {
    const char* path;
    const char* method;
    const char* id;
    const char* security;
  };
  const Case cases[] = {
      {"/c/p/closed", "get", "p_ping", R"([{"ApiKey": []}])"},
      {"/c/p/mine", "post", "p_whoami", R"([{"ApiKey": [], "BearerToken": []}])"},
      {"/c/p/open", "get", "p_open", "[]"},
      {"/c/p/twice", "get", "p_twice", R"([{"ApiKey": []}])"},
      {"/c/p/twice", "post", "p_twice_post", R"([{"ApiKey": []}])"},
      {"/c/q/closed", "get", "q_ping", R"([{"ApiKey": []}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto& op = operation(document, c.path, c.method);
    EXPECT_EQ(op.at("operationId"), c.id);
    EXPECT_EQ(op.at("security"), json::parse(c.security));
  }
  EXPECT_EQ(document.at("components").at("securitySchemes").at("ApiKey"),
            json::parse(R"({"type": "apiKey", "in": "header", "name": "X-Api-Key",
                            "description": "The API key of the calling client."})"));
  EXPECT_EQ(document.at("components").at("securitySchemes").at("BearerToken").at("scheme"), "bearer");

  // A handler that checks no key documents no requirement.
  auto unchecked = std::make_shared<web::App>();
  WebAppHttpHandler open_handler(unchecked, "/c/");
  open_handler.initialize_plugin(first);
  EXPECT_EQ(operation(build_openapi_document(*unchecked), "/c/p/closed", "get").at("security"), json::Array{});
}

// The served document is built once per state of the route table: a route
// added while serving is in the next answer, and a peer taking gzip gets the
// same document compressed.
TEST(OpenApiTest, ServedDocumentFollowsRoutesAddedWhileServing) {
  auto router = std::make_shared<Router>();
  router->get("/first")(ping_route("first"));
  FixedPlugin plugin("p", router);
  auto app = std::make_shared<web::App>();
  WebAppHttpHandler handler(app, "/c/", std::make_shared<ApiKeyAuthenticationSchema>());
  handler.initialize_plugin(plugin);
  add_openapi_route(*app);
  const web::InProcessClient client(app);

  const auto first = client.get("/openapi.json");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, client.get("/openapi.json").body);
  EXPECT_TRUE(first.json_body().at("paths").as_object().contains("/c/p/first"));
  EXPECT_FALSE(first.json_body().at("paths").as_object().contains("/c/q/later"));

  auto later_router = std::make_shared<Router>();
  later_router->get("/later")(ping_route("later"));
  FixedPlugin later("q", later_router);
  handler.initialize_plugin(later);
  const auto second = client.get("/openapi.json");
  ASSERT_EQ(second.status, 200);
  EXPECT_TRUE(second.json_body().at("paths").as_object().contains("/c/q/later"));
  EXPECT_EQ(json::parse(second.body), build_openapi_document(*app));

  const auto packed = client.get("/openapi.json", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(packed.headers.value_or("Content-Encoding", ""), "gzip");
  std::string plain;
  ASSERT_EQ(web::inflate_body("gzip", packed.body, 64u << 20, plain), web::InflateResult::ok);
  EXPECT_EQ(plain, second.body);
}

// First requests that come at once share one build of the document: one of
// them builds it while the others wait for it, and all are answered from that
// one shared copy, rather than each building (and holding) a copy of its own.
TEST(OpenApiTest, FirstRequestsAtOnceShareOneBuild) {
  auto router = std::make_shared<Router>();
  for (int i = 0; i < 200; ++i) router->get("/r" + std::to_string(i))(ping_route("r" + std::to_string(i)));
  FixedPlugin plugin("p", router);
  auto app = std::make_shared<web::App>();
  WebAppHttpHandler handler(app, "/c/", std::make_shared<ApiKeyAuthenticationSchema>());
  handler.initialize_plugin(plugin);
  add_openapi_route(*app);
  host::runtime::Executor executor(4);
  std::vector<host::runtime::Future<std::shared_ptr<const std::string>>> answers;
  for (int i = 0; i < 64; ++i) {
    answers.push_back(executor.submit([app] {
      web::Request request = web::make_request("GET", "/openapi.json");
      return app->handle(request).shared_body;
    }));
  }
  std::set<const std::string*> bodies;
  for (auto& answer : answers) bodies.insert(answer.get().get());
  EXPECT_EQ(bodies.size(), 1u) << "first requests built a document each";
  EXPECT_NE(*bodies.begin(), nullptr);
}

TEST(OpenApiTest, ServersNameTheConfiguredAddressOrTheDocumentsOwn) {
  const web::App app;
  struct Case {
    const char* configured;
    const char* url;
  };
  const Case cases[] = {{"", "/"}, {"https://api.example.test", "https://api.example.test"},
                        {"https://api.example.test/", "https://api.example.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    const json::Value document = build_openapi_document(app, OpenApiInfo{.server_url = c.configured});
    EXPECT_EQ(document.at("servers"), json::parse(std::string(R"([{"url": ")") + c.url + R"("}])"));
  }
}

// Two routes whose unions map tags to records of one name but different
// shapes: each mapping must follow its own record to its component.
TEST(OpenApiTest, DiscriminatorMappingsResolveAndTheirRecordsRequireTheTag) {
  const auto circle = tagged_record("Circle", "circle", "radius");
  const auto square = tagged_record("Square", "square", "side");
  const auto other_circle = tagged_record("Circle", "circle", "diameter");
  const Type shape = Type::discriminated_union({Type::record(circle), Type::record(square)}, "kind");
  const auto drawing = record::RecordBuilder("Drawing")
                           .field("shape", shape)
                           // A property named like a keyword, holding anything.
                           .field("default", Type::optional(Type::any()), {.default_value = nullptr})
                           .build();
  const auto sketch = record::RecordBuilder("Sketch")
                          .field("shape", Type::discriminated_union({Type::record(other_circle)}, "kind"))
                          .build();
  auto router = std::make_shared<Router>();
  router->post("/draw")(body_route("draw", drawing));
  router->post("/sketch")(body_route("sketch", sketch));
  FixedPlugin plugin("p", router);
  auto app = std::make_shared<web::App>();
  WebAppHttpHandler handler(app, "/");
  handler.initialize_plugin(plugin);
  const json::Value document = build_openapi_document(*app);

  std::set<std::string> refs;
  collect_refs(document, refs);
  ASSERT_FALSE(refs.empty());
  const auto& schemas = document.at("components").at("schemas").as_object();
  for (const auto& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    EXPECT_TRUE(schemas.contains(ref.substr(std::string("#/components/schemas/").size()))) << ref;
  }

  const auto body_of = [&](const char* path) -> const json::Object& {
    const auto& body = operation(document, path, "post").at("requestBody");
    return component(document, body.at("content").at("application/json").at("schema").at("$ref"));
  };
  const auto& draw = body_of("/p/draw");
  const auto& sketched = body_of("/p/sketch");
  const auto& draw_mapping = draw.at("properties").at("shape").at("discriminator").at("mapping");
  const auto& sketch_mapping = sketched.at("properties").at("shape").at("discriminator").at("mapping");
  EXPECT_EQ(component(document, draw_mapping.at("circle")).at("properties").as_object().contains("radius"), true);
  EXPECT_EQ(component(document, sketch_mapping.at("circle")).at("properties").as_object().contains("diameter"), true);
  for (const auto* target : {&draw_mapping.at("circle"), &draw_mapping.at("square"), &sketch_mapping.at("circle")}) {
    SCOPED_TRACE(json::dump(*target));
    const auto& required = component(document, *target).at("required").as_array();
    EXPECT_EQ(std::count(required.begin(), required.end(), json::Value("kind")), 1);
  }

  // "anyOf" with an open member says "anything" with a needless combination.
  EXPECT_EQ(draw.at("properties").at("default"), json::parse(R"({"default": null, "title": "Default"})"));
}

}  // namespace
}  // namespace vesk::handler
