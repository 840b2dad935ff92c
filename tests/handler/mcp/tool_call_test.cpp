#include "fakes/loopback_socket.hpp"
#include "handler/mcp/mcp_generator.hpp"
#include "handler/mcp/mcp_web_app_handler.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_context.hpp"
#include "mcp_test_support.hpp"
#include "web/http_server.hpp"
#include "web/in_process_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace vesk::handler::mcp {
namespace {

using testing::DemoPlugin;
using testing::kClientKey;
using testing::RpcClient;

const web::Headers kToolCaller{{"X-Api-Key", std::string(kClientKey) + ":user-token"}};

// The demo plugin with routes that answer in every other way a route can.
class AnswersPlugin : public DemoPlugin {
 public:
  AnswersPlugin() {
    auto add = [this](const char* path, const char* name, std::function<RouteResult()> answer) {
      (void)router()->post(path)(make_route(
          name, "", [answer](const testing::SearchRequest&) { return answer(); }, {param("request")}));
    };
    add("/redirect", "redirect", [] { return RouteResult(RedirectAnswer{"https://example.com/a b", 307}); });
    add("/stream", "stream", [] { return RouteResult(StreamingAnswer{}); });
    add("/fail", "fail", []() -> RouteResult { throw host::NotFoundException("No such thing"); });
    add("/refused", "refused", []() -> RouteResult {
      throw host::VeskException("Database error: syntax error at or near \"PASSWORD 'sk-secret-1'\"", 400);
    });
    add("/crash", "crash", []() -> RouteResult { throw std::runtime_error("upstream refused sk-secret-1"); });
    const auto optional_upload = record::RecordBuilder("OptionalUpload")
                                     .field("title", record::Type::str())
                                     .field("file", record::Type::optional(record::Type::input_file()),
                                            {.default_value = json::Value(nullptr)})
                                     .field("note", record::Type::str(), {.default_value = "n"})
                                     .build();
    (void)router()->post("/upload")(make_route(
        "upload",
        "",
        [](const record::DynamicRecord& request) {
          return json::Object{{"type", request.type().name()}, {"values", request.to_json()}};
        },
        {ParamDecl{"request", std::nullopt, record::Type::record(optional_upload)}}));
  }
};

class ToolCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& generated = generator_.generate_mcp_servers({"demo"});
    handler_ = std::make_unique<McpWebAppHandler>(app_, generated.mcps, generated.mcp_apps,
                                                  McpHandlerOptions{.authentication_schema = testing::api_key_schema(keys_)});
    handler_->initialize_plugin(plugin_);
  }

  McpGenerator generator_{mcp_sign_in::McpSettings{}};
  std::shared_ptr<testing::OneKeyValidator> keys_ = std::make_shared<testing::OneKeyValidator>();
  std::shared_ptr<web::App> app_ = std::make_shared<web::App>();
  AnswersPlugin plugin_;
  std::unique_ptr<McpWebAppHandler> handler_;
  RpcClient rpc_{app_, "/demo/mcp"};
  host::LogCapture logs_;
};

TEST_F(ToolCallTest, ColonJoinedKeyReachesTheRouteAsKeyAndBearerAndTheAnswerIsTheEnvelope) {
  const auto value = rpc_.tool_value("demo_search", {{"request", json::Object{{"query", "q"}}}}, kToolCaller);
  EXPECT_EQ(json::dump(value),
            R"({"data":{"query":"q","limit":10,"seen_headers":{"x_api_key":"client-key-1",)"
            R"("authorization":"Bearer user-token","verified_client":"client-1"}},"meta":{"page":1}})");
  const auto lines = logs_.lines();
  const auto executing = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l == "root|info|Executing handler demo_search with params: ['request', 'headers']";
  });
  ASSERT_NE(executing, lines.end());
  ASSERT_NE(executing + 1, lines.end());
  EXPECT_EQ(*(executing + 1), "root|info|Response from handler demo_search: JSONResponse status 200");
  for (const auto& line : lines) EXPECT_EQ(line.find("user-token"), std::string::npos) << line;
}

TEST_F(ToolCallTest, WrongKeyFailsTheCallBeforeTheRouteRuns) {
  const auto result = rpc_.call_tool("demo_search", {{"request", json::Object{{"query", "q"}}}},
                                     {{"X-Api-Key", "wrong-key:user-token"}});
  EXPECT_EQ(result.at("isError"), true);
  EXPECT_EQ(result.at("content").at(0).at("text"), "Invalid API key.");
  EXPECT_FALSE(logs_.contains("Executing handler"));
  EXPECT_EQ(plugin_.search_calls, 0);
}

// An MCP request is admitted against its verified key before any call runs:
// while another key waits for room, a key whose held bytes fill its share is
// refused (503, Retry-After, naming the setting) and its route does nothing;
// alone it runs.
TEST_F(ToolCallTest, AKeyHoldingItsShareWhileAnotherWaitsIsRefusedBeforeTheRouteRuns) {
  using host::runtime::MemoryBudget;
  constexpr std::size_t kMiB = std::size_t{1} << 20U;
  auto& budget = host::runtime::memory_budget();
  const std::size_t total = budget.total_bytes();
  const std::size_t per_key = budget.per_key_bytes();
  const std::size_t per_user = budget.per_user_bytes();
  budget.set_limits(64 * kMiB, 32 * kMiB, 16 * kMiB);
  host::runtime::Permit unread(host::runtime::HeldFor::answer, MemoryBudget::owner_of(kClientKey, ""),
                               budget);
  unread.grow_admitted(40 * kMiB);
  const json::Object request{{"request", json::Object{{"query", "q"}}}};

  EXPECT_EQ(rpc_.call_tool("demo_search", request, kToolCaller).at("isError"), false);
  EXPECT_EQ(plugin_.search_calls, 1);
  auto another_waits = budget.wait_for_room(MemoryBudget::owner_of("another key", ""));
  const json::Object call{{"jsonrpc", "2.0"},
                          {"id", 2},
                          {"method", "tools/call"},
                          {"params", json::Object{{"name", "demo_search"}, {"arguments", request}}}};
  web::Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  for (const auto& [name, value] : kToolCaller) headers.add(name, value);
  // Served as the transport serves it once its look at the head verified the
  // key: the request's work counts against that key from the start.
  const auto refused = [&] {
    const host::runtime::ContextScope verified_at_head(
        host::runtime::WorkContext{nullptr, MemoryBudget::owner_of(kClientKey, "")});
    return web::InProcessClient(app_).post("/demo/mcp", json::dump(call), headers);
  }();
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.headers.value_or("Retry-After", ""), "1");
  EXPECT_NE(refused.body.find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos) << refused.body;
  EXPECT_EQ(plugin_.search_calls, 1);

  unread.release();
  another_waits.leave();
  budget.set_limits(total, per_key, per_user);
}

TEST_F(ToolCallTest, BatchNeedsAValidKeyBeforeAnyOfItsCallsRuns) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":1,"method":"tools/list"},)"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"demo_status","arguments":{}}}])";
  web::InProcessClient client(app_);
  struct Case {
    const char* name;
    web::Headers headers;
    int status;
  };
  const Case cases[] = {
      {"no key", {}, 401},
      {"wrong key", {{"X-Api-Key", "wrong-key:user-token"}}, 401},
      {"key and token joined", kToolCaller, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    const auto response = client.post("/demo/mcp", batch, headers);
    EXPECT_EQ(response.status, c.status) << response.body;
  }
  // A single message still reaches the tool, which decides for itself.
  EXPECT_FALSE(rpc_.tool_names().empty());
}

// An MCP request's key is looked up once, however many calls it makes and
// whether the transport checked its head before reading its body or the
// body came with the head: every call takes that check's verdict, the
// verified client included, or its refusal.
TEST_F(ToolCallTest, AnMcpRequestsKeyIsLookedUpOnceForAllItsCalls) {
  web::HttpServer server(app_, web::ServerSettings{});
  const int port = server.start("127.0.0.1", 0);
  const auto call = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"demo_search","arguments":{"request":{"query":"q"}}}})";
  };
  const std::string single = call(1);
  const std::string batch = "[" + call(1) + "," + call(2) + "," + call(3) + "]";
  const auto post = [&](const std::string& body, const std::string& key, bool body_after_head) {
    if (!body_after_head) {
      const web::Headers headers{{"Content-Type", "application/json"},
                                 {"Accept", "application/json, text/event-stream"},
                                 {"X-Api-Key", key}};
      return web::InProcessClient(app_).post("/demo/mcp", body, headers).body;
    }
    const std::string answer = fakes::post_after_continue(
        port,
        "POST /demo/mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nX-Api-Key: " + key +
            "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
        body);
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? answer : answer.substr(end + 4);
  };

  struct Case {
    const char* what;
    const std::string& body;
    std::string key;
    bool body_after_head;
    int routes_run;
  };
  const std::string good = std::string(kClientKey) + ":user-token";
  const Case cases[] = {
      {"one call, its body with its head", single, good, false, 1},
      {"one call, its body after its head", single, good, true, 1},
      {"a batch, its body with its head", batch, good, false, 3},
      {"a batch, its body after its head", batch, good, true, 3},
      {"one call with an unknown key", single, "wrong-key:user-token", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int lookups = keys_->lookups.load();
    const int routes = plugin_.search_calls.load();
    const std::string answer = post(c.body, c.key, c.body_after_head);
    EXPECT_EQ(keys_->lookups.load() - lookups, 1) << answer;
    EXPECT_EQ(plugin_.search_calls.load() - routes, c.routes_run) << answer;
    if (c.routes_run > 0) {
      // Each call's route saw the client the request's one check verified.
      std::size_t seen = 0;
      for (std::size_t at = 0; (at = answer.find(R"(\"verified_client\":\"client-1\")", at)) != std::string::npos; ++at) {
        ++seen;
      }
      EXPECT_EQ(seen, static_cast<std::size_t>(c.routes_run)) << answer;
    } else {
      EXPECT_NE(answer.find("Invalid API key."), std::string::npos) << answer;
    }
  }
}

TEST_F(ToolCallTest, PublicRouteRunsWithoutKeyButItsHeadersAreStillCompleted) {
  EXPECT_EQ(json::dump(rpc_.tool_value("demo_status", {})),
            R"({"data":{"x_api_key":"","authorization":null,"verified_client":null},"meta":null})");
  EXPECT_EQ(json::dump(rpc_.tool_value("demo_status", {}, {{"x-api-key", "other:tok"}})),
            R"({"data":{"x_api_key":"other","authorization":"Bearer tok","verified_client":null},"meta":null})");
}

// The route's header record reads a header by its name folded to snake_case,
// whatever letter case, blanks around it or letters outside ASCII it came with.
TEST_F(ToolCallTest, HeaderNamesReachTheRouteFoldedToTheRecordsFieldNames) {
  struct Case {
    const char* name;
    web::Headers headers;
    const char* data;
  };
  const Case cases[] = {
      {"shouted", {{"X-API-KEY", "other:tok"}, {"AUTHORIZATION", "Bearer own"}},
       R"({"x_api_key":"other","authorization":"Bearer own","verified_client":null})"},
      {"snake_case already", {{"x_api_key", "plain"}},
       R"({"x_api_key":"plain","authorization":null,"verified_client":null})"},
      {"blanks around", {{" x-api-key\t", "padded"}},
       R"({"x_api_key":"padded","authorization":null,"verified_client":null})"},
      // KELVIN SIGN lower-cases to "k".
      {"outside ASCII", {{"x-api-\xe2\x84\xaa" "ey", "kelvin"}},
       R"({"x_api_key":"kelvin","authorization":null,"verified_client":null})"},
      {"the later of two spellings", {{"x-api-key", "first"}, {"X_Api_Key", "second"}},
       R"({"x_api_key":"second","authorization":null,"verified_client":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(rpc_.tool_value("demo_status", {}, c.headers).at("data")), c.data);
  }
}

TEST_F(ToolCallTest, InvalidArgumentsAnswerTheValidationMessageWithoutRunningTheRoute) {
  for (const auto& arguments : {json::Object{}, json::Object{{"request", json::Object{{"limit", 0}}}}}) {
    SCOPED_TRACE(json::dump(arguments));
    host::LogCapture logs;
    const auto value = rpc_.tool_value("demo_search", arguments, kToolCaller);
    ASSERT_TRUE(value.is_object());
    ASSERT_TRUE(value.as_object().contains("error"));
    EXPECT_NE(value.at("error").as_string().find("demo_searchArguments"), std::string::npos) << json::dump(value);
    EXPECT_FALSE(logs.contains("root|"));
  }
  EXPECT_EQ(plugin_.search_calls, 0);
}

TEST_F(ToolCallTest, OtherAnswersAndFailuresBecomeTheirResultMaps) {
  struct Case {
    const char* tool;
    const char* result;
    const char* log;  // a line that must be written, "" for none
  };
  const Case cases[] = {
      {"demo_redirect", R"({"redirect":"https://example.com/a%20b","status":307})",
       "root|info|Response from handler demo_redirect: RedirectResponse status 307"},
      {"demo_stream", R"({"error":"Request is correct and response is fetched, but we do not know how to handle it."})",
       "root|info|Response from handler demo_stream: StreamingResponse status 200"},
      {"demo_fail", R"({"error":"No such thing"})",
       "root|info|Error executing handler demo_fail: vesk::host::NotFoundException (status 404)"},
      // The caller sees the database's text about its own statement; the log does not.
      {"demo_refused", R"({"error":"Database error: syntax error at or near \"PASSWORD 'sk-secret-1'\""})",
       "root|info|Error executing handler demo_refused: vesk::host::VeskException (status 400)"},
      {"demo_crash", R"({"error":"Internal Server Error"})",
       "root|info|Error in _execute_and_process_response: Internal Server Error (std::runtime_error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    host::LogCapture logs;
    EXPECT_EQ(json::dump(rpc_.tool_value(c.tool, {{"request", json::Object{{"query", "q"}}}}, kToolCaller)), c.result);
    EXPECT_TRUE(logs.contains(c.log));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sk-secret-1"), std::string::npos) << line;
  }
  EXPECT_TRUE(logs_.contains(
      "root|info|Error in _execute_and_process_response: vesk::host::NotFoundException (status 404)"));
}

TEST_F(ToolCallTest, FilteredRecordReachesTheRouteAsItsOwnTypeWithDefaults) {
  const auto value = rpc_.tool_value("demo_upload", {{"request", json::Object{{"title", "t"}}}}, kToolCaller);
  EXPECT_EQ(json::dump(value.at("data")), R"({"type":"OptionalUpload","values":{"title":"t","file":null,"note":"n"}})");
}

TEST_F(ToolCallTest, ColonSplitDelegateMatchesTheHeaderManager) {
  const mcp_sign_in::HeaderMap headers(HeaderPairs{{"X-Api-Key", "k:t"}});
  EXPECT_EQ(McpWebAppHandler::process_colon_separated_api_key(headers), mcp_sign_in::process_colon_separated_api_key(headers));
}

}  // namespace
}  // namespace vesk::handler::mcp
