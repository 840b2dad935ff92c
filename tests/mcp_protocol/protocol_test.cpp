#include "host/errors.hpp"
#include "fakes/loopback_socket.hpp"
#include "host/logging.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_stopped.hpp"
#include "mcp_protocol/http_app.hpp"
#include "mcp_protocol/jsonrpc.hpp"
#include "mcp_protocol/server.hpp"
#include "mcp_protocol/versions.hpp"
#include "record/record_type.hpp"
#include "web/content_coding.hpp"
#include "web/errors.hpp"
#include "web/http_server.hpp"
#include "web/in_process_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::mcp_protocol {
namespace {

const web::Headers kJsonHeaders{{"Content-Type", "application/json"},
                                {"Accept", "application/json, text/event-stream"}};

record::RecordTypePtr echo_request_type() {
  static const auto type = record::RecordBuilder("EchoRequest")
                               .field("text", record::Type::str())
                               .field("times", record::Type::integer(), {.default_value = 1})
                               .build();
  return type;
}

// A server with a few tools that show each way a call can end.
class McpProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_->add_tool(make_tool("echo", "Echoes the text.", "echo", {{"request", record::Type::record(echo_request_type())}},
                                record::Type::map(record::Type::str(), record::Type::any()),
                                [](Context&, const json::Object& args) -> json::Value {
                                  return json::Object{{"echo", args.at("request")}};
                                }));
    server_->add_tool(make_tool("refuse", std::nullopt, "refuse", {}, record::Type::any(),
                                [](Context&, const json::Object&) -> json::Value {
                                  throw host::UnauthorizedException("Invalid API key.");
                                }));
    server_->add_tool(make_tool("crash", std::nullopt, "crash", {}, record::Type::any(),
                                [](Context&, const json::Object&) -> json::Value {
                                  throw std::runtime_error("upstream said no to token sk-live-123");
                                }));
    server_->add_tool(make_tool("strict", std::nullopt, "strict", {}, record::Type::any(),
                                [](Context&, const json::Object&) -> json::Value {
                                  throw RpcError(ErrorCode::kInvalidParams, "bad arguments");
                                }));
    server_->add_tool(make_tool("flag", std::nullopt, "flag", {}, record::Type::boolean(),
                                [](Context&, const json::Object&) -> json::Value { return true; }));
    root_->mount("/demo", make_http_app(server_, {.endpoint_path = "/mcp",
                                                  .origins = OriginPolicy({"https://api.example.com/base"})}));
  }

  web::Response post(const std::string& body, web::Headers headers = kJsonHeaders) const {
    return client_.post("/demo/mcp", body, std::move(headers));
  }
  json::Value rpc(const std::string& body) const {
    const auto response = post(body);
    EXPECT_EQ(response.status, 200) << response.body;
    return response.json_body();
  }

  std::shared_ptr<Server> server_ = std::make_shared<Server>("vesk_demo");
  std::shared_ptr<web::App> root_ = std::make_shared<web::App>();
  web::InProcessClient client_{root_};
};

TEST_F(McpProtocolTest, MalformedMessagesGetTheirJsonRpcErrors) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    int code;
  };
  const Case cases[] = {
      {"not JSON", "{\"jsonrpc\": ", 400, -32700},
      {"not an object", "42", 400, -32600},
      {"empty batch", "[]", 400, -32600},
      {"no jsonrpc member", R"({"id":1,"method":"ping"})", 200, -32600},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":7})", 200, -32600},
      {"id of another kind", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})", 400, -32600},
      {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 200, -32601},
      {"unknown tool", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nope"}})", 200, -32602},
      {"tool name missing", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", 200, -32602},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", 200, -32602},
      {"params not an object", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":3})", 200, -32602},
      {"initialize without version", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", 200, -32602},
      {"tool raising a protocol error", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"strict"}})",
       200, -32602},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = post(c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.value_or("content-type", ""), "application/json");
    const auto answer = response.json_body().as_object();
    EXPECT_EQ(answer.at("jsonrpc"), "2.0");
    EXPECT_EQ(answer.at("error").at("code"), c.code) << response.body;
    EXPECT_TRUE(answer.at("error").at("message").is_string());
  }
}

TEST_F(McpProtocolTest, UnknownToolIsNamedAndAnswersCarryTheRequestId) {
  const auto answer = rpc(R"({"jsonrpc":"2.0","id":"abc","method":"tools/call","params":{"name":"nope"}})");
  EXPECT_EQ(answer.at("id"), "abc");
  EXPECT_EQ(answer.at("error").at("message"), "Unknown tool: nope");
}

TEST_F(McpProtocolTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    const char* requested;
    std::string_view answered;
  };
  const Case cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"1999-01-01", kLatestProtocolVersion}, {"", kLatestProtocolVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const auto answer = rpc(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")") +
                            c.requested + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    const auto& result = answer.at("result");
    EXPECT_EQ(result.at("protocolVersion").as_string(), c.answered);
    EXPECT_EQ(result.at("serverInfo").at("name"), "vesk_demo");
    EXPECT_TRUE(result.at("capabilities").as_object().contains("tools"));
  }
}

TEST_F(McpProtocolTest, NotificationsAndClientAnswersAreAcceptedWithoutBody) {
  const char* bodies[] = {
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"crash"}})",  // no id: nothing runs, nothing answers
      R"({"jsonrpc":"2.0","id":5,"result":{}})",
      R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","method":"x"}])",
  };
  host::LogCapture logs;
  for (const auto* body : bodies) {
    SCOPED_TRACE(body);
    const auto response = post(body);
    EXPECT_EQ(response.status, 202);
    EXPECT_TRUE(response.body.empty());
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(McpProtocolTest, BatchAnswersEveryRequestInOrderAndSkipsNotifications) {
  const auto answer = rpc(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},
                              {"jsonrpc":"2.0","method":"notifications/initialized"},
                              {"jsonrpc":"2.0","id":2,"method":"nope"}])");
  const auto& list = answer.as_array();
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[0].at("id"), 1);
  EXPECT_EQ(list[0].at("result"), json::Object{});
  EXPECT_EQ(list[1].at("id"), 2);
  EXPECT_EQ(list[1].at("error").at("code"), -32601);
}

TEST_F(McpProtocolTest, GetAndDeleteAre405) {
  for (const char* method : {"GET", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto response = client_.request(method, "/demo/mcp", kJsonHeaders);
    EXPECT_EQ(response.status, 405);
    EXPECT_EQ(response.headers.value_or("allow", ""), "POST");
    EXPECT_EQ(response.json_body().at("error").at("code"), -32000);
  }
}

TEST_F(McpProtocolTest, OriginIsCheckedWhenPresent) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    int status;
  };
  const Case cases[] = {
      {nullptr, 200},
      {"http://localhost:6274", 200},
      {"http://127.0.0.1", 200},
      {"http://[::1]:8080", 200},
      {"https://api.example.com", 200},
      {"HTTPS://API.EXAMPLE.COM:443", 200},
      {"http://api.example.com", 403},  // other scheme, other origin
      {"https://api.example.com:8443", 403},
      {"https://evil.example", 403},
      {"http://localhost.evil.example", 403},
      {"http://127.0.0.1.evil.example", 403},
      {"http://user@localhost", 403},
      {"null", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin == nullptr ? "(none)" : c.origin);
    auto headers = kJsonHeaders;
    if (c.origin != nullptr) headers.add("Origin", c.origin);
    const auto response = post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", headers);
    EXPECT_EQ(response.status, c.status) << response.body;
  }
}

TEST_F(McpProtocolTest, UnsupportedProtocolVersionHeaderIsRefused) {
  auto headers = kJsonHeaders;
  headers.add("MCP-Protocol-Version", "2030-01-01");
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", headers).status, 400);
  headers.set("MCP-Protocol-Version", "2025-06-18");
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", headers).status, 200);
}

TEST_F(McpProtocolTest, ToolsAreListedWithSchemasFromTheirParameters) {
  const auto answer = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const auto& tools = answer.at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 5U);
  const auto& echo = tools[0].as_object();
  EXPECT_EQ(echo.at("name"), "echo");
  EXPECT_EQ(echo.at("description"), "Echoes the text.");
  const auto& schema = echo.at("inputSchema").as_object();
  EXPECT_EQ(schema.at("type"), "object");
  EXPECT_EQ(schema.at("title"), "echoArguments");
  EXPECT_EQ(schema.at("required"), json::Array{"request"});
  EXPECT_EQ(schema.at("properties").at("request").at("$ref"), "#/$defs/EchoRequest");
  EXPECT_EQ(schema.at("$defs").at("EchoRequest").at("required"), json::Array{"text"});
  EXPECT_EQ(echo.at("outputSchema"), (json::Object{{"type", "object"}, {"additionalProperties", true}}));
  // A tool without parameters still declares an object with no members, and no description when it has none.
  const auto& refuse = tools[1].as_object();
  EXPECT_FALSE(refuse.contains("description"));
  EXPECT_EQ(refuse.at("inputSchema").at("properties"), json::Object{});
  EXPECT_FALSE(refuse.contains("outputSchema"));
}

// The answer a list gets when each tool is described for it.
std::string described_list(const Server& server, const json::Value& id) {
  json::Array tools;
  for (const auto& tool : server.tools()) tools.push_back(describe_tool(*tool));
  return json::dump(result_message(id, json::Object{{"tools", std::move(tools)}}));
}

// The list is served from text built once per set of tools, alone, in a
// batch and to the message-by-message handler: it says what describing each
// tool says, for each kind of id, and a tool added while serving shows up in
// the next list.
TEST_F(McpProtocolTest, ToolListServedFromPreparedTextMatchesTheBuiltAnswerAndFollowsNewTools) {
  for (const char* id : {"1", R"("abc")", "18446744073709551615"}) {
    SCOPED_TRACE(id);
    const std::string message = std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"tools/list"})";
    const std::string built = described_list(*server_, json::parse(id));
    EXPECT_EQ(server_->handle_message(json::parse(message), nullptr, nullptr), built);
    EXPECT_EQ(post(message).body, built);
    EXPECT_EQ(post("[" + message + "," + message + "]").body, "[" + built + "," + built + "]");
    auto packed_headers = kJsonHeaders;
    packed_headers.add("Accept-Encoding", "gzip");
    const auto packed = post(message, packed_headers);
    ASSERT_EQ(packed.headers.value_or("Content-Encoding", ""), "gzip");
    std::string plain;
    ASSERT_EQ(web::inflate_body("gzip", packed.body, 64u << 20, plain), web::InflateResult::ok);
    EXPECT_EQ(plain, built);
  }
  // What is not a plain list request is answered as before.
  for (const char* other : {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":3})",
                            R"({"jsonrpc":"2.0","method":"tools/list"})", R"({"jsonrpc":"1.0","id":1,"method":"tools/list"})"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(server_->prepared_answer(json::parse(other), false));
  }

  const auto before = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(before.at("result").at("tools").as_array().size(), 5U);
  server_->add_tool(make_tool("late", "Came while serving.", "late", {}, record::Type::any(),
                              [](Context&, const json::Object&) -> json::Value { return nullptr; }));
  const auto after = rpc(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  const auto& tools = after.at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 6U);
  EXPECT_EQ(tools.back().at("name"), "late");
  EXPECT_EQ(after.at("id"), 2);
  EXPECT_EQ(post(R"([{"jsonrpc":"2.0","id":3,"method":"tools/list"}])").body,
            "[" + described_list(*server_, json::Value(3)) + "]");
}

TEST_F(McpProtocolTest, ToolCallsAnswerResultsAndTurnFailuresIntoErrorResults) {
  struct Case {
    const char* tool;
    const char* arguments;
    bool is_error;
    const char* text;
    bool structured;
  };
  const Case cases[] = {
      {"echo", R"({"request":{"text":"hi"}})", false, R"({"echo":{"text":"hi"}})", true},
      {"flag", "{}", false, "true", false},
      {"refuse", "{}", true, "Invalid API key.", false},
      // An unexpected failure's text may hold secrets: only a generic message leaves.
      {"crash", "{}", true, "Error executing tool crash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    host::LogCapture logs;
    const auto answer = rpc(std::string(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":")") +
                            c.tool + R"(","arguments":)" + c.arguments + "}}");
    const auto& result = answer.at("result").as_object();
    EXPECT_EQ(result.at("isError"), c.is_error);
    const auto& content = result.at("content").as_array();
    ASSERT_EQ(content.size(), 1U);
    EXPECT_EQ(content[0].at("type"), "text");
    EXPECT_EQ(content[0].at("text"), c.text);
    EXPECT_EQ(result.contains("structuredContent"), c.structured);
    if (c.structured) {
      EXPECT_EQ(json::dump(result.at("structuredContent")), c.text);
    }
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sk-live-123"), std::string::npos) << line;
  }
}

// The text content is the string literal of the value's compact text and the
// structured content that text itself, whether the value is small enough to be
// written once and escaped or large (or deep) enough to be written in pieces.
TEST(McpServerTest, ToolResultTextIsTheLiteralOfTheValuesCompactText) {
  json::Array deep = json::Array{"bottom \"quoted\""};
  for (int level = 0; level < 40; ++level) deep = json::Array{std::move(deep), level};
  struct Case {
    const char* name;
    json::Value value;
    bool structured;
  };
  const Case cases[] = {
      {"plain", json::Object{{"data", json::Object{{"text", "hello"}}}, {"meta", nullptr}}, true},
      {"quotes and backslashes", json::Object{{"q", "say \"hi\" \\ back\\slash \\\""}, {"k\"ey", "v"}}, true},
      {"escaped and wide text", json::Object{{"c", "tab\tline\n\x01 \xc3\xa9 \xe2\x9c\x93"}, {"bad", "\xff\xfe"}}, true},
      {"numbers", json::Object{{"d", 1e-05}, {"f", 1.0}, {"i", std::numeric_limits<std::int64_t>::min()},
                               {"u", std::numeric_limits<std::uint64_t>::max()}}, true},
      {"many quotes, small", json::Object{{"s", std::string(2000, '"')}}, true},
      {"many backslashes, large", json::Object{{"s", std::string(3000, '\\')}, {"t", "end \"x\""}}, true},
      {"deep", json::Object{{"deep", deep}}, true},
      {"unstructured", json::Array{"a\"b", 1, true, nullptr}, false},
      {"unstructured string", "just \"text\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = json::dump(c.value);
    std::string expected = R"({"content":[{"type":"text","text":)" + json::dump(json::Value(text)) + R"(}],"isError":false)";
    if (c.structured) expected += R"(,"structuredContent":)" + text;
    expected += "}";
    std::string out = "[";
    append_tool_result(out, ToolResult{.value = c.value, .is_error = false, .structured = c.structured});
    EXPECT_EQ(out, "[" + expected);
    // And clients read back what the tool gave.
    const json::Value read = json::parse(out.substr(1));
    EXPECT_EQ(read.at("content").at(0).at("text").as_string(), text);
  }
}

// Work the server stopped or turned away is a tool error in the runtime's
// own words, not the generic text of an unexpected failure.
TEST(McpServerTest, StoppedWorkIsAToolErrorThatSaysWhy) {
  auto server = std::make_shared<Server>("busy");
  server->add_tool(make_tool("full", std::nullopt, "full", {}, record::Type::any(),
                             [](Context&, const json::Object&) -> json::Value {
                               throw host::runtime::WorkRefused("Too many test jobs are running; try again shortly.",
                                                                host::runtime::StopReason::permits_taken);
                             }));
  web::InProcessClient client(make_http_app(server));
  const auto response = client.post(
      "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"full"}})", kJsonHeaders);
  EXPECT_EQ(response.status, 200);
  const json::Value body = response.json_body();
  const auto& result = body.at("result");
  EXPECT_EQ(result.at("isError"), true);
  EXPECT_EQ(result.at("content").at(0).at("text"), "Too many test jobs are running; try again shortly.");
}

TEST(McpServerTest, DuplicateToolNamesAreRefused) {
  Server server("s");
  auto make = [] {
    return make_tool("t", std::nullopt, "t", {}, record::Type::any(),
                     [](Context&, const json::Object&) -> json::Value { return nullptr; });
  };
  server.add_tool(make());
  EXPECT_THROW(server.add_tool(make()), std::invalid_argument);
  EXPECT_EQ(server.tools().size(), 1U);
}

TEST(McpServerTest, ToolsAddedWhileServingBecomeVisible) {
  auto server = std::make_shared<Server>("grow");
  auto app = make_http_app(server);
  web::InProcessClient client(app);
  constexpr int kTools = 200;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < kTools; ++i) {
      server->add_tool(make_tool("t" + std::to_string(i), std::nullopt, "t", {}, record::Type::any(),
                                 [i](Context&, const json::Object&) -> json::Value { return i; }));
    }
    done = true;
  });
  std::size_t last = 0;
  while (!done) {
    const auto response = client.post("/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", kJsonHeaders);
    const auto count = response.json_body().at("result").at("tools").as_array().size();
    EXPECT_GE(count, last);  // never shrinks, never torn
    last = count;
  }
  writer.join();
  const auto response = client.post(
      "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t199"}})", kJsonHeaders);
  EXPECT_EQ(response.json_body().at("result").at("content").at(0).at("text"), "199");
}

TEST(McpContextTest, StateAndRequestLookups) {
  Context ctx(nullptr, nullptr);
  EXPECT_THROW((void)ctx.http_request(), NoHttpRequestError);
  EXPECT_THROW((void)ctx.state("missing"), std::out_of_range);
  EXPECT_EQ(ctx.find_state("missing"), nullptr);
  ctx.set_state("k", std::string("v"));
  EXPECT_EQ(std::any_cast<std::string>(ctx.state("k")), "v");
}

// Admits requests that carry "Authorization: Bearer good" and adds a route of its own.
class FakeProvider : public AuthProvider {
 public:
  void install(web::App& app) override {
    app.get("/.well-known/demo", [](web::Request&) { return web::json_response(json::Object{{"ok", true}}); });
  }
  std::shared_ptr<AccessToken> authenticate(web::Request& request) override {
    ++authentications;
    if (request.headers.value_or("authorization", "") != "Bearer good") {
      throw web::HttpError(401, "Unauthorized", {{"WWW-Authenticate", "Bearer"}});
    }
    auto token = std::make_shared<AccessToken>();
    token->client_id = "client-1";
    return token;
  }
  std::atomic<int> authentications{0};
};

TEST(McpAuthTest, ProviderGuardsEveryPostAndHandsItsTokenToTools) {
  auto server = std::make_shared<Server>("guarded", std::make_shared<FakeProvider>());
  server->add_tool(make_tool("who", std::nullopt, "who", {}, record::Type::any(),
                             [](Context& ctx, const json::Object&) -> json::Value {
                               return json::String(ctx.access_token() ? ctx.access_token()->client_id : "nobody");
                             }));
  auto app = make_http_app(server);
  web::InProcessClient client(app);
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"who"}})";

  const auto refused = client.post("/mcp", call, kJsonHeaders);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.headers.value_or("www-authenticate", ""), "Bearer");

  auto headers = kJsonHeaders;
  headers.add("Authorization", "Bearer good");
  const auto admitted = client.post("/mcp", call, headers);
  EXPECT_EQ(admitted.json_body().at("result").at("content").at(0).at("text"), "\"client-1\"");
  EXPECT_EQ(client.get("/.well-known/demo").status, 200);
}

// The provider and the key check each run once per request, whether the
// transport looked at the head before reading the body or the body came
// with the head, and however many calls a batch makes: every call gets the
// token and the verdict of that one check.
TEST(McpAuthTest, TheProviderAndTheKeyCheckRunOncePerRequest) {
  auto provider = std::make_shared<FakeProvider>();
  auto server = std::make_shared<Server>("guarded", provider);
  std::atomic<int> key_checks = 0;
  server->set_caller_check([&](web::Request*, const std::shared_ptr<AccessToken>& token) {
    ++key_checks;
    if (!token) throw host::UnauthorizedException("Invalid API key.");
    return VerifiedCaller{.owner = host::runtime::MemoryBudget::owner_of(token->client_id, ""), .key = {}};
  });
  server->add_tool(make_tool("who", std::nullopt, "who", {}, record::Type::any(),
                             [](Context& ctx, const json::Object&) -> json::Value {
                               const auto* caller = carried_check(ctx.request());
                               return json::String(caller != nullptr && caller->access_token == ctx.access_token()
                                                       ? ctx.access_token()->client_id
                                                       : "checked again");
                             }));
  auto app = std::make_shared<web::App>();
  app->mount("/demo", make_http_app(server));
  web::HttpServer http(app, web::ServerSettings{});
  const int port = http.start("127.0.0.1", 0);

  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"who"}})";
  const std::string batch = "[" + call + "," + call + "," + call + "]";
  struct Case {
    const char* what;
    const std::string& body;
    bool body_after_head;
    std::size_t answered;
  };
  const Case cases[] = {
      {"one call, its body with its head", call, false, 1},
      {"one call, its body after its head", call, true, 1},
      {"a batch, its body with its head", batch, false, 3},
      {"a batch, its body after its head", batch, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int authentications = provider->authentications.load();
    const int checks = key_checks.load();
    std::string answer;
    if (c.body_after_head) {
      answer = fakes::post_after_continue(
          port,
          "POST /demo/mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Accept: application/json, text/event-stream\r\nAuthorization: Bearer good\r\n"
          "Expect: 100-continue\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n",
          c.body);
    } else {
      auto headers = kJsonHeaders;
      headers.add("Authorization", "Bearer good");
      answer = web::InProcessClient(app).post("/demo/mcp", c.body, headers).body;
    }
    EXPECT_EQ(provider->authentications.load() - authentications, 1) << answer;
    EXPECT_EQ(key_checks.load() - checks, 1) << answer;
    std::size_t served = 0;
    for (std::size_t at = 0; (at = answer.find(R"(\"client-1\")", at)) != std::string::npos; ++at) ++served;
    EXPECT_EQ(served, c.answered) << answer;
  }
}

}  // namespace
}  // namespace vesk::mcp_protocol
