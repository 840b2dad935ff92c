#include "fakes/memory_budget_limits.hpp"
#include "handler/api_key/api_key.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/plugin.hpp"
#include "handler/web/endpoint.hpp"
#include "handler/web/remote_tools.hpp"
#include "handler/web/web_app_http_handler.hpp"
#include "host/logging.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/memory_budget.hpp"
#include "json/json.hpp"
#include "record/dynamic_record.hpp"
#include "record/generic.hpp"
#include "record/record_type.hpp"
#include "serving_fixture.hpp"
#include "web/app.hpp"
#include "web/in_process_client.hpp"
#include "web/waiting_stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

namespace vesk::handler {
namespace {

using record::Type;

RouteHandlerPtr ping_route(std::string name = "ping") {
  return make_route(std::move(name), "Answers pong.", [] { return json::Value("pong"); });
}

std::size_t count_lines(const host::LogCapture& logs, const std::string& text) {
  const auto lines = logs.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(text); }));
}

TEST(WebAppHttpHandlerTest, TagIsThePrefixTitleCased) {
  struct Case {
    const char* prefix;
    const char* tag;
  };
  constexpr Case kCases[] = {{"github", "Github"},          {"google_drive", "Google_Drive"}, {"/x/", "X"},
                             {"GITHUB", "Github"},          {"a1b c", "A1B C"},              {"", ""},
                             {"//", ""},                    {"revezu-app", "Revezu-App"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(WebAppHttpHandler::tag_for(c.prefix), c.tag);
  }
}

TEST(WebAppHttpHandlerTest, UploadDetectionFollowsListsAndUnionsOnly) {
  const auto holder = record::RecordBuilder("Holder").field("file", Type::input_file()).build();
  struct Case {
    const char* name;
    Type type;
    bool expected;
  };
  const Case cases[] = {
      {"upload", Type::input_file(), true},
      {"optional upload", Type::optional(Type::input_file()), true},
      {"list of uploads", Type::list(Type::input_file()), true},
      {"optional list of uploads", Type::optional(Type::list(Type::input_file())), true},
      {"union holding an upload", Type::union_of({Type::str(), Type::input_file()}), true},
      {"list of optional uploads", Type::list(Type::optional(Type::input_file())), false},
      {"map of uploads", Type::map(Type::str(), Type::input_file()), false},
      {"tuple of uploads", Type::tuple({Type::input_file()}), false},
      {"record holding an upload", Type::record(holder), false},
      {"text", Type::str(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WebAppHttpHandler::is_contain_input_file(c.type), c.expected);
  }
}

TEST(WebAppHttpHandlerTest, ResponseModelIsTheEnvelopeOfTheDeclaredResult) {
  const auto pair = WebAppHttpHandler::create_response_model(Type::tuple({Type::list(Type::str()), Type::integer()}));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->record().name(), "ApiResponse[list[str], int]");
  const auto triple =
      WebAppHttpHandler::create_response_model(Type::tuple({Type::str(), Type::str(), Type::str()}));
  ASSERT_TRUE(triple);
  EXPECT_EQ(triple->record().name(), "ApiResponse[tuple[str, str, str], Any]");
  EXPECT_FALSE(WebAppHttpHandler::create_response_model(std::nullopt));

  host::LogCapture logs;
  EXPECT_FALSE(WebAppHttpHandler::create_response_model(Type::opaque("Request")));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("root|warning|Error creating response model: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(". Disabling response model.")) << lines[0];
}

// A value a query string can carry stays in the query even when optional or a
// union of such values; only structured types are read from the body.
TEST(WebAppHttpHandlerTest, ParameterSourceFollowsTheType) {
  const auto item = record::RecordBuilder("Item").field("name", Type::str()).build();
  struct Case {
    const char* name;
    Type type;
    ParamSource source;
  };
  const Case cases[] = {
      {"text", Type::str(), ParamSource::kQuery},
      {"optional integer", Type::optional(Type::integer()), ParamSource::kQuery},
      {"text or integer", Type::union_of({Type::str(), Type::integer()}), ParamSource::kQuery},
      {"record", Type::record(item), ParamSource::kBody},
      {"optional record", Type::optional(Type::record(item)), ParamSource::kBody},
      {"list of texts", Type::list(Type::str()), ParamSource::kBody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RouteHandler route("probe", "", {{"value", c.type, json::Value(nullptr)}}, std::nullopt,
                             [](const RouteArgs&) -> RouteResult { return json::Value(nullptr); });
    const auto plan = plan_parameters(route, "/probe");
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].source, c.source);
  }
}

class FixedPlugin : public Plugin {
 public:
  FixedPlugin(std::string name, std::shared_ptr<Router> router) : Plugin({std::move(name), "1", "", ""}, std::move(router)) {}
};

// One plugin served twice: by a handler with no schema (`open`) and by one
// that checks keys (`checked`).
struct BothApps {
  explicit BothApps(Plugin& plugin) {
    without_schema.initialize_plugin(plugin);
    with_schema.initialize_plugin(plugin);
  }
  std::shared_ptr<web::App> open = std::make_shared<web::App>();
  std::shared_ptr<web::App> checked = std::make_shared<web::App>();
  WebAppHttpHandler without_schema{open, "/"};
  WebAppHttpHandler with_schema{checked, "/", std::make_shared<ApiKeyAuthenticationSchema>()};
};

TEST(WebAppHttpHandlerTest, EndpointsSitAtPrefixPlusNamePlusPathAndLogTheirCreation) {
  auto app = std::make_shared<web::App>();
  host::LogCapture logs;
  WebAppHttpHandler handler(app);
  auto router = std::make_shared<Router>();
  router->post("/integrations")(ping_route());
  router->get("/integrations")(ping_route());
  FixedPlugin plugin("github", router);
  handler.initialize_plugin(plugin);

  EXPECT_EQ(count_lines(logs, "root|info|Creating endpoint HttpMethod.POST /apigithub/integrations"), 1u);
  EXPECT_EQ(count_lines(logs, "root|info|Creating endpoint HttpMethod.GET /apigithub/integrations"), 1u);
  const web::InProcessClient client(app);
  const auto response = client.post("/apigithub/integrations", "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.json_body(), json::parse(R"({"data":"pong","meta":null})"));
  EXPECT_EQ(client.get("/api/github/integrations").status, 404);
}

TEST(WebAppHttpHandlerTest, OnlyAHandlerWithASchemaChecksKeysAndNeverOnPublicRoutes) {
  server::testing::use_test_master_keys();
  auto router = std::make_shared<Router>();
  router->get("/closed")(ping_route());
  router->get("/open")(mark_public(ping_route("open")));
  FixedPlugin plugin("p", router);
  const BothApps apps(plugin);

  struct Case {
    const char* name;
    std::shared_ptr<web::App> app;
    const char* path;
    web::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no schema, no key", apps.open, "/p/closed", {}, 200},
      {"schema, no key", apps.checked, "/p/closed", {}, 401},
      {"schema, master key", apps.checked, "/p/closed", {{"X-API-KEY", server::testing::kMasterKey}}, 200},
      {"schema, public route", apps.checked, "/p/open", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web::InProcessClient(c.app).get(c.path, c.headers).status, c.status);
  }
}

// An endpoint that reads its arguments out of its body (JSON, a form) tells
// the transport so with its head's verdict, checked or not: its body is then
// weighed with a parse its size beside it for whether it can ever fit. One
// reading only its query does not, and takes a body as large as the budget.
TEST(WebAppHttpHandlerTest, AnEndpointSaysAtItsHeadWhetherItParsesItsBody) {
  server::testing::use_test_master_keys();
  const auto item = record::RecordBuilder("Item").field("name", Type::str()).build();
  const auto upload = record::RecordBuilder("Upload")
                          .field("name", Type::str())
                          .field("file", Type::optional(Type::input_file()), {.default_value = nullptr})
                          .build();
  const auto taking = [](std::string name, Type type) {
    return std::make_shared<RouteHandler>(std::move(name), "", std::vector<Param>{{"value", std::move(type), std::nullopt}},
                                          std::nullopt, [](const RouteArgs&) -> RouteResult { return json::Value(nullptr); });
  };
  auto router = std::make_shared<Router>();
  router->post("/json")(taking("json", Type::record(item)));
  router->post("/form")(taking("form", Type::record(upload)));
  router->post("/query")(taking("query", Type::str()));
  FixedPlugin plugin("p", router);
  const BothApps apps(plugin);

  struct Case {
    const char* path;
    bool parses;
  };
  for (const auto& app : {apps.open, apps.checked}) {
    for (const Case& c : {Case{"/p/json", true}, Case{"/p/form", true}, Case{"/p/query", false}}) {
      SCOPED_TRACE(std::string(c.path) + (app == apps.checked ? ", its key checked" : ""));
      const web::Request head =
          web::make_request("POST", c.path, {{"X-API-KEY", server::testing::kMasterKey}}, "");
      const web::HeadVerdict verdict = app->head_check(head)(head);
      EXPECT_FALSE(verdict.refusal) << verdict.refusal->body;
      EXPECT_EQ(verdict.parses_body, c.parses);
    }
  }
}

// The body is parsed into memory that ends with the request; what the route gets
// from it must not, so a route may keep its arguments.
TEST(WebAppHttpHandlerTest, ArgumentsReadFromTheBodyOutliveTheRequest) {
  const auto item = record::RecordBuilder("Item").field("name", Type::str()).field("extra", Type::any()).build();
  std::vector<record::DynamicRecord> kept;
  const auto keeping = [&kept](std::string name, std::vector<Param> params) {
    return std::make_shared<RouteHandler>(std::move(name), "", std::move(params), std::nullopt,
                                          [&kept](const RouteArgs& args) -> RouteResult {
                                            for (const auto& [arg_name, value] : args.entries()) {
                                              kept.push_back(*value.dynamic_record());
                                            }
                                            return json::Value(nullptr);
                                          });
  };
  auto router = std::make_shared<Router>();
  router->post("/one")(keeping("one", {{"item", Type::record(item), std::nullopt}}));
  router->post("/two")(keeping("two", {{"first", Type::record(item), std::nullopt},
                                       {"second", Type::record(item), std::nullopt}}));
  FixedPlugin plugin("p", router);
  auto app = std::make_shared<web::App>();
  WebAppHttpHandler handler(app, "/");
  handler.initialize_plugin(plugin);

  std::string long_text(5000, 'x');
  json::Array many;
  for (int i = 0; i < 300; ++i) many.push_back(json::Object{{"key" + std::to_string(i), "value " + std::to_string(i)}});
  const json::Value small = json::parse(R"({"name": "lamp", "extra": {"tags": ["a", "bb"], "n": 1.5}})");
  const json::Value large = json::Object{{"name", long_text}, {"extra", many}};
  struct Case {
    const char* name;
    const char* path;
    json::Value body;
    std::vector<json::Value> expected;
  };
  const Case kCases[] = {
      {"a small body", "/p/one", small, {small}},
      {"a body larger than the parse buffer", "/p/one", large, {large}},
      {"one body for two parameters", "/p/two", json::Object{{"first", small}, {"second", large}}, {small, large}},
  };
  // Every request first, so later ones reuse the memory of earlier ones.
  std::vector<json::Value> expected;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto response = web::InProcessClient(app).post(c.path, json::dump(c.body), {{"Content-Type", "application/json"}});
    EXPECT_EQ(response.status, 200);
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  }
  ASSERT_EQ(kept.size(), expected.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(json::dump(kept[i].to_json()), json::dump(expected[i]));
}

// A route that reads its body only as parsed arguments has the body's text,
// and the room the transport counted for it but its stack's, given back
// before it runs: a large body is not held beside what the route takes out
// of its parse. A route that takes the request itself keeps both.
TEST(WebAppHttpHandlerTest, AParsedBodysTextAndItsRoomGoBeforeTheRouteRuns) {
  const auto item = record::RecordBuilder("Item").field("name", Type::str()).build();
  host::runtime::Permit room(host::runtime::HeldFor::request_body, {});
  const web::Request* serving = nullptr;
  std::size_t room_seen = 0;
  std::size_t body_seen = 0;
  const auto looking = [&](std::string name, std::vector<Param> params) {
    return std::make_shared<RouteHandler>(std::move(name), "", std::move(params), std::nullopt,
                                          [&](const RouteArgs&) -> RouteResult {
                                            room_seen = room.bytes();
                                            body_seen = serving->body.size();
                                            return json::Value(nullptr);
                                          });
  };
  auto router = std::make_shared<Router>();
  router->post("/parsed")(looking("parsed", {{"item", Type::record(item), std::nullopt}}));
  router->post("/whole")(looking("whole", {{"item", Type::record(item), std::nullopt},
                                           {"request", Type::opaque("Request"), json::Value(nullptr)}}));
  FixedPlugin plugin("p", router);
  auto app = std::make_shared<web::App>();
  WebAppHttpHandler handler(app, "/");
  handler.initialize_plugin(plugin);

  const std::string body = json::dump(json::Object{{"name", std::string(std::size_t{1} << 20, 'x')}});
  struct Case {
    const char* path;
    bool kept;
  };
  for (const Case& c : {Case{"/p/parsed", false}, Case{"/p/whole", true}}) {
    SCOPED_TRACE(c.path);
    room.release();
    room.grow(body.size());
    web::Request request = web::make_request("POST", c.path, {{"Content-Type", "application/json"}}, body);
    request.body_room = &room;
    serving = &request;
    EXPECT_EQ(app->handle(request).status, 200);
    // Given back but for what the route's stack holds while it goes on.
    EXPECT_EQ(room_seen, c.kept ? body.size() : web::kWaitingStackBytes);
    EXPECT_EQ(body_seen, c.kept ? body.size() : 0u);
  }
}

// A body's parsed form counts against the memory budget, whether it comes as
// JSON or as a form (multipart or urlencoded): one that takes the process past
// it is refused with 503 before the route runs, and gives its memory back; a
// small body still gets through.
TEST(WebAppHttpHandlerTest, ABodyParsedPastTheMemoryBudgetIsRefusedBeforeTheRouteRuns) {
  using host::runtime::HeldFor;
  using host::runtime::memory_budget;
  const fakes::MemoryBudgetLimits restore;
  const auto item = record::RecordBuilder("Item").field("name", Type::str()).field("extra", Type::any()).build();
  const auto upload = record::RecordBuilder("Upload")
                          .field("name", Type::str())
                          .field("note", Type::optional(Type::str()), {.default_value = nullptr})
                          .field("file", Type::optional(Type::input_file()), {.default_value = nullptr})
                          .build();
  int ran = 0;
  const auto counting = [&ran](std::string name, const record::RecordTypePtr& type) {
    std::vector<Param> params{{"item", Type::record(type), std::nullopt}};
    return std::make_shared<RouteHandler>(std::move(name), "", std::move(params), std::nullopt,
                                          [&ran](const RouteArgs&) -> RouteResult {
                                            ++ran;
                                            return json::Value(nullptr);
                                          });
  };
  auto router = std::make_shared<Router>();
  router->post("/one")(counting("one", item));
  router->post("/form")(counting("form", upload));
  FixedPlugin plugin("p", router);
  auto app = std::make_shared<web::App>();
  WebAppHttpHandler handler(app, "/");
  handler.initialize_plugin(plugin);

  json::Array many;
  for (int i = 0; i < 50'000; ++i) many.push_back(json::Object{{"k", i}});
  const std::string large_json = json::dump(json::Object{{"name", "lamp"}, {"extra", many}});
  const std::string filler(large_json.size(), 'x');
  const auto multipart = [](const std::string& disposition, const std::string& data) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nlamp\r\n--XyZ\r\nContent-Disposition: " +
           disposition + "\r\n\r\n" + data + "\r\n--XyZ--\r\n";
  };
  constexpr const char* kJson = "application/json";
  constexpr const char* kMultipart = "multipart/form-data; boundary=XyZ";
  constexpr const char* kUrlencoded = "application/x-www-form-urlencoded";
  struct Body {
    const char* what;
    const char* path;
    const char* type;
    std::string large;
    std::string small;
  };
  const Body bodies[] = {
      {"JSON", "/p/one", kJson, large_json, R"({"name": "lamp", "extra": [1, 2]})"},
      {"a multipart text field", "/p/form", kMultipart, multipart(R"(form-data; name="note")", filler),
       multipart(R"(form-data; name="note")", "short")},
      {"a multipart file", "/p/form", kMultipart, multipart(R"(form-data; name="file"; filename="f.txt")", filler),
       multipart(R"(form-data; name="file"; filename="f.txt")", "short")},
      {"an urlencoded field", "/p/form", kUrlencoded, "name=lamp&note=" + filler, "name=lamp&note=short"},
      // Each pair is a list entry many times its two bytes.
      {"urlencoded tiny pairs", "/p/form", kUrlencoded, "name=lamp" + [] {
         std::string pairs;
         for (int i = 0; i < 100'000; ++i) pairs += "&a";
         return pairs;
       }(), "name=lamp&a"},
  };
  // The bounds below are set from what is held now: connections an earlier
  // test left closing would give their own memory back meanwhile.
  ASSERT_TRUE(fakes::no_connection_open());
  const std::size_t before = memory_budget().used(HeldFor::parsed_value);
  // Past what others leave: busy (503, Retry-After). Past the whole budget: it never fits (413).
  constexpr std::size_t kRoomy = std::size_t{64} << 20;
  struct Case {
    std::size_t budget;
    std::size_t held_by_others;
    int status;
    const char* retry_after;
  };
  for (const Body& body : bodies) {
    SCOPED_TRACE(body.what);
    for (const Case& c : {Case{kRoomy, kRoomy - body.large.size(), 503, "1"}, Case{body.large.size(), 0, 413, ""}}) {
      SCOPED_TRACE(c.status);
      const std::size_t bound = memory_budget().used() + c.budget;
      memory_budget().set_limits(bound, bound, bound);
      host::runtime::Permit others(HeldFor::answer, {});
      ASSERT_EQ(others.try_grow(c.held_by_others), host::runtime::PermitRefusal::none);
      const auto refused = web::InProcessClient(app).post(body.path, body.large, {{"Content-Type", body.type}});
      EXPECT_EQ(refused.status, c.status) << refused.body;
      EXPECT_EQ(refused.headers.value_or("Retry-After", ""), c.retry_after);
      EXPECT_NE(refused.body.find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << refused.body;
      EXPECT_EQ(ran, 0);
      EXPECT_EQ(memory_budget().used(HeldFor::parsed_value), before);
    }
  }

  memory_budget().set_limits(memory_budget().used() + kRoomy, memory_budget().used() + kRoomy,
                             memory_budget().used() + kRoomy);
  int expected_runs = 0;
  for (const Body& body : bodies) {
    SCOPED_TRACE(body.what);
    const auto small = web::InProcessClient(app).post(body.path, body.small, {{"Content-Type", body.type}});
    EXPECT_EQ(small.status, 200) << small.body;
    EXPECT_EQ(ran, ++expected_runs);
  }
}

// A JSON body's text stays until its parse is done, and a text of long
// strings parses to about itself again: the endpoint weighs the two together.
// Past the budget they can never fit, whatever others hold (413, naming the
// setting); within it they are busy (503, Retry-After) only while others
// hold the rest.
TEST(WebAppHttpHandlerTest, AJsonBodyAndItsParsePastTheBudgetNeverFitAndWithinItAreBusyOnlyBesideOthers) {
  using host::runtime::HeldFor;
  using host::runtime::memory_budget;
  const fakes::MemoryBudgetLimits restore;
  constexpr std::size_t kMiB = std::size_t{1} << 20U;
  const auto item = record::RecordBuilder("Item").field("name", Type::str()).build();
  int ran = 0;
  auto router = std::make_shared<Router>();
  router->post("/one")(std::make_shared<RouteHandler>("one", "", std::vector<Param>{{"item", Type::record(item), std::nullopt}},
                                                      std::nullopt, [&ran](const RouteArgs&) -> RouteResult {
                                                        ++ran;
                                                        return json::Value(nullptr);
                                                      }));
  FixedPlugin plugin("p", router);
  auto app = std::make_shared<web::App>();
  WebAppHttpHandler handler(app, "/");
  handler.initialize_plugin(plugin);

  const std::string body = json::dump(json::Object{{"name", std::string(2 * kMiB, 'x')}});
  struct Case {
    const char* what;
    std::size_t budget;
    std::size_t held_by_others;
    int status;
  };
  const Case cases[] = {
      {"the two within the budget", 5 * kMiB, 0, 200},
      {"the two past the budget, the text alone within it", 3 * kMiB, 0, 413},
      {"the two within the budget, others holding the rest", 5 * kMiB, 2 * kMiB, 503},
  };
  int expected_runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t bound = memory_budget().used() + c.budget;
    memory_budget().set_limits(bound, bound, bound);
    host::runtime::Permit others(HeldFor::answer, {});
    ASSERT_EQ(others.try_grow(c.held_by_others), host::runtime::PermitRefusal::none);
    // The text's room, as the transport lends it to the route.
    host::runtime::Permit room(HeldFor::request_body, {});
    ASSERT_EQ(room.try_grow(body.size()), host::runtime::PermitRefusal::none);
    web::Request request = web::make_request("POST", "/p/one", {{"Content-Type", "application/json"}}, body);
    request.body_room = &room;
    const web::Response answer = app->handle(request);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 200) ++expected_runs;
    EXPECT_EQ(ran, expected_runs);
    if (c.status == 200) continue;
    EXPECT_NE(answer.body.find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.headers.value_or("Retry-After", ""), c.status == 503 ? "1" : "");
  }
}

// A remote catalogue stand-in: its tool route appears when the load succeeds.
class RemotePlugin : public Plugin, public RemoteToolsPlugin {
 public:
  RemotePlugin(bool loads, std::shared_ptr<Router> router)
      : Plugin({"remote", "1", "", ""}, std::move(router)), loads_(loads) {
    this->router()->post("/integrations")(ping_route("integrations"));
  }
  RemoteToolsPlugin* remote_tools() override { return this; }
  bool ensure_tools_loaded() override {
    if (!loads_) return false;
    router()->post("/tool")(ping_route("tool"));
    return true;
  }

 private:
  bool loads_;
};

TEST(WebAppHttpHandlerTest, RemotePluginsGetTheirToolRoutesOnceLoaded) {
  const auto executor = std::make_shared<host::runtime::Executor>(2);
  for (const bool loads : {true, false}) {
    SCOPED_TRACE(loads ? "tools load" : "tools fail to load");
    auto app = std::make_shared<web::App>();
    host::LogCapture logs;
    RemotePlugin plugin(loads, std::make_shared<Router>());
    {
      WebAppHttpHandler handler(app, "/c/", nullptr, executor);
      handler.initialize_plugin(plugin);
    }  // the handler waits for its deferred registration
    const web::InProcessClient client(app);
    EXPECT_EQ(client.post("/c/remote/integrations", "").status, 200);
    EXPECT_EQ(client.post("/c/remote/tool", "").status, loads ? 200 : 404);
    EXPECT_EQ(count_lines(logs, "Creating endpoint HttpMethod.POST /c/remote/integrations"), loads ? 2u : 1u);
    EXPECT_EQ(count_lines(logs, "Creating endpoint HttpMethod.POST /c/remote/tool"), loads ? 1u : 0u);
    EXPECT_EQ(count_lines(logs, "root|error|Failed to load tools for remote"), loads ? 0u : 1u);
  }
}

TEST(WebAppHttpHandlerTest, RemotePluginWithoutExecutorRegistersNothing) {
  auto app = std::make_shared<web::App>();
  WebAppHttpHandler handler(app, "/c/");
  RemotePlugin plugin(true, std::make_shared<Router>());
  EXPECT_THROW(handler.initialize_plugin(plugin), std::logic_error);
  EXPECT_TRUE(app->routes().empty());
}

}  // namespace
}  // namespace vesk::handler
