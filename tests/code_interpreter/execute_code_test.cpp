// The plugin over HTTP, as callers and agents reach it: the local backend for
// real, the E2B backend against its loopback fake, and the disabled states.

#include "code_interpreter/plugin.hpp"
#include "code_interpreter/sandbox/e2b_sandbox.hpp"
#include "fakes/fake_e2b.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/held_lane.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/test_http_client.hpp"
#include "host/config_service.hpp"
#include "host/crypto/base64.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/work_context.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "print_before_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace vesk::code_interpreter {
namespace {

constexpr const char* kMasterKey = "code-interpreter-master";

using Settings = std::map<std::string, std::string>;

struct Caller {
  std::string api_key;
  std::string token;  // empty: no "Authorization" header
};

// One server with the plugin under the given settings, and callers for it.
class PluginServer {
 public:
  explicit PluginServer(std::map<std::string, std::string> settings) {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    server_ = std::make_unique<fakes::LoopbackConnectorServer>("code-interpreter", std::move(settings),
                                                               add_code_interpreter_plugin);
    client_ = vesk::fakes::test_http_client(host::ConfigService({}, false));
  }

  Caller new_caller() {
    const std::string name = "ci-caller-" + std::to_string(++callers_);
    const auto created = server_->services().create_client_service().create_client(name, false);
    const auto user = server_->services().create_user_service().create_user(created.api_key, name + "-user");
    return {created.api_key, server_->services().create_token_service().create_token(user).token};
  }

  http::Response call(const std::string& method, const std::string& path, const Caller& caller,
                      std::optional<json::Value> body = std::nullopt) {
    http::Request request;
    request.method = method;
    request.url = server_->url("/connectors/code_interpreter" + path);
    request.headers.add("X-Api-Key", caller.api_key);
    if (!caller.token.empty()) request.headers.add("Authorization", "Bearer " + caller.token);
    if (body) request.body = http::JsonBody{std::move(*body)};
    request.timeout = vesk::testing::kHangGuard;
    return client_->perform(request);
  }

  // A JSON-RPC call of the plugin's MCP server.
  http::Response mcp(const Caller& caller, const json::Value& message) {
    http::Request request;
    request.method = "POST";
    request.url = server_->url("/code_interpreter/mcp");
    request.headers.add("X-Api-Key", caller.token.empty() ? caller.api_key : caller.api_key + ":" + caller.token);
    request.headers.add("Accept", "application/json, text/event-stream");
    request.body = http::JsonBody{message};
    request.timeout = vesk::testing::kHangGuard;
    return client_->perform(request);
  }

  // The envelope's data of a 200 answer to POST /execute_code.
  json::Value run(const Caller& caller, const std::string& body) {
    auto response = call("POST", "/execute_code", caller, json::parse(body));
    EXPECT_EQ(response.status, 200) << response.body;
    auto answer = response.json();
    return answer.is_object() && answer.as_object().contains("data") ? answer.as_object().at("data") : answer;
  }

 private:
  std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  std::shared_ptr<http::Client> client_;
  int callers_ = 0;
};

class LocalPluginTest : public ::testing::Test {
 protected:
  static PluginServer& server() {
    static PluginServer instance(Settings{{"VESK_SANDBOX", "local"}});
    return instance;
  }
  static const Caller& caller() {
    static const Caller instance = server().new_caller();
    return instance;
  }
};

TEST_F(LocalPluginTest, PrintsToStdout) {
  auto data = server().run(caller(), R"j({"code": "print('hello from the sandbox')"})j");
  ASSERT_TRUE(data.is_object()) << data;
  EXPECT_EQ(data.as_object().at("status"), "success");
  EXPECT_EQ(data.as_object().at("stdout"), "hello from the sandbox\n");
  EXPECT_EQ(data.as_object().at("message"), "No new files were created during execution");
}

TEST_F(LocalPluginTest, ReadsTheUploadedTable) {
  auto data = server().run(caller(), R"j({
      "code": "import pandas as pd\ndf = pd.read_csv('/files/data.csv')\nprint(df['temp'].mean(), list(df.columns))",
      "data_source": [{"city": "Oslo", "temp": 3}, {"city": "Rome", "temp": 18, "sea": true}]})j");
  ASSERT_TRUE(data.is_object()) << data;
  EXPECT_EQ(data.as_object().at("stdout"), "10.5 ['city', 'temp', 'sea']\n") << data;
}

TEST_F(LocalPluginTest, PlotComesBackAsPngArtifact) {
  auto data = server().run(caller(), R"j({
      "code": "import matplotlib.pyplot as plt\nplt.bar(['a', 'b'], [3, 5])\nplt.savefig('/home/user/out/bars.png')\nprint('saved')",
      "output_dirs": ["/home/user/out"]})j");
  ASSERT_TRUE(data.is_object()) << data;
  ASSERT_TRUE(data.as_object().contains("artifacts")) << data;
  const auto& artifacts = data.as_object().at("artifacts").as_array();
  ASSERT_EQ(artifacts.size(), 1u);
  const auto& png = artifacts[0].as_object();
  EXPECT_EQ(png.at("name"), "bars.png");
  EXPECT_EQ(png.at("mime_type"), "image/png");
  EXPECT_TRUE(host::crypto::base64_decode(png.at("data").as_string()).starts_with("\x89PNG\r\n"));
  EXPECT_EQ(data.as_object().at("result"),
            "Code executed successfully (status: success).\nOutput: saved\n\n"
            "Downloaded 1 file(s) created during execution:\n\n- **bars.png** (Image): ![bars.png](bars.png)\n");
}

// A run past the sandbox lane's threads and its caller's room of waiting
// runs is the server's refusal (503, come back later), not an error result
// of the caller's code.
TEST_F(LocalPluginTest, AFullSandboxLaneAnswers503) {
  using host::runtime::Lane;
  const Caller& who = caller();  // the server reads the lanes' settings as it starts
  const fakes::HeldLane held(Lane::sandbox, who.api_key);
  const auto response = server().call("POST", "/execute_code", who, json::parse(R"j({"code": "print(1)"})j"));
  EXPECT_EQ(response.status, 503) << response.body;
}

TEST_F(LocalPluginTest, TimeLimitEndsTheRun) {
  const auto data = printed_run::run_until_printed(
      [&](int seconds) {
        return server().run(
            caller(), json::dump(json::Object{{"code", std::string(printed_run::kPrintsThenWaits)}, {"timeout", seconds}}));
      },
      printed_run::answer_says_printed);
  ASSERT_TRUE(data.has_value()) << "no run got to its print";
  ASSERT_TRUE(data->is_object()) << *data;
  EXPECT_EQ(data->as_object().at("status"), "timeout");
  EXPECT_EQ(data->as_object().at("stdout"), "started\n");
}

TEST_F(LocalPluginTest, HostSecretsAndNetworkStayOutOfReach) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"shadow", R"j({"code": "print(open('/etc/shadow').read())"})j", "FileNotFoundError"},
      {"socket", R"j({"code": "import socket\ns = socket.socket()\ns.connect(('127.0.0.1', 80))"})j",
       "PermissionError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = server().run(caller(), c.body);
    ASSERT_TRUE(data.is_object()) << data;
    EXPECT_EQ(data.as_object().at("status"), "error");
    EXPECT_EQ(data.as_object().at("stdout"), "");
    EXPECT_TRUE(std::string(data.as_object().at("error").as_string()).starts_with(c.error)) << data;
  }
}

TEST_F(LocalPluginTest, RefusedBodiesAndCallers) {
  struct Case {
    const char* name;
    Caller who;
    const char* body;
    int status;
  };
  const Caller no_token{caller().api_key, ""};
  const Caller unknown{"not-a-key", caller().token};
  const Case cases[] = {
      {"empty code", caller(), R"j({"code": ""})j", 422},
      {"timeout 0", caller(), R"j({"code": "1", "timeout": 0})j", 422},
      {"timeout 301", caller(), R"j({"code": "1", "timeout": 301})j", 422},
      {"root dir", caller(), R"j({"code": "1", "output_dirs": ["out", "/"]})j", 422},
      {"climbing dir", caller(), R"j({"code": "1", "output_dirs": ["../../etc"]})j", 422},
      // The sandbox's own system: links bubblewrap cannot mount onto, the read-only tree, the kernel's files,
      // the devices and what lies below them.
      {"system link dir", caller(), R"j({"code": "1", "output_dirs": ["out", "/bin"]})j", 422},
      {"below a system link", caller(), R"j({"code": "1", "output_dirs": ["/lib64/out/"]})j", 422},
      {"system tree", caller(), R"j({"code": "1", "output_dirs": ["/usr/local/out"]})j", 422},
      {"kernel files", caller(), R"j({"code": "1", "output_dirs": ["//proc/out"]})j", 422},
      {"devices", caller(), R"j({"code": "1", "output_dirs": ["/dev/out"]})j", 422},
      {"below the devices", caller(), R"j({"code": "1", "output_dirs": ["/dev/shm/out"]})j", 422},
      {"packages", caller(), R"j({"code": "1", "additional_packages": ["requests"]})j", 400},
      {"no bearer token", no_token, R"j({"code": "1"})j", 401},
      {"unknown key", unknown, R"j({"code": "1"})j", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = server().call("POST", "/execute_code", c.who, json::parse(c.body));
    EXPECT_EQ(response.status, c.status) << response.body;
  }
  // The refusal names the system place; a folder that only begins with such a name is the caller's.
  auto link = server().call("POST", "/execute_code", caller(), json::parse(R"j({"code": "1", "output_dirs": ["/sbin"]})j"));
  EXPECT_NE(link.body.find("output_dirs can't name /sbin: /sbin is part of the sandbox's own system"), std::string::npos)
      << link.body;
  auto near = server().run(caller(), R"j({"code": "open('/binaries/made.txt', 'w').write('x')",
                                          "output_dirs": ["/binaries", "/tmp/out"]})j");
  ASSERT_TRUE(near.is_object()) << near;
  EXPECT_NE(json::dump(near).find("made.txt"), std::string::npos) << near;
  // More output directories than a run watches: refused, naming the cap.
  std::string many_dirs = R"j({"code": "1", "output_dirs": [)j";
  for (int i = 0; i < 17; ++i) many_dirs += (i > 0 ? ", \"out" : "\"out") + std::to_string(i) + "\"";
  many_dirs += "]}";
  auto too_many = server().call("POST", "/execute_code", caller(), json::parse(many_dirs));
  EXPECT_EQ(too_many.status, 422) << too_many.body;
  EXPECT_NE(too_many.body.find("at most 16 directories"), std::string::npos) << too_many.body;
  // A table whose CSV would be huge (one wide record among many empty ones):
  // refused from its counts, naming the limit.
  std::string wide = R"j({"code": "1", "data_source": [{)j";
  for (int i = 0; i < 999; ++i) wide += (i > 0 ? ", \"c" : "\"c") + std::to_string(i) + "\": 0";
  wide += "}";
  for (int i = 0; i < 70'000; ++i) wide += ", {}";
  wide += "]}";
  auto too_wide = server().call("POST", "/execute_code", caller(), json::parse(wide));
  EXPECT_EQ(too_wide.status, 422) << too_wide.body.substr(0, 300);
  EXPECT_NE(too_wide.body.find("data_source can make a CSV of at most 67108864 bytes"), std::string::npos)
      << too_wide.body.substr(0, 300);
  // A master key needs no user token.
  auto data = server().run(Caller{kMasterKey, ""}, R"j({"code": "print(6 * 7)"})j");
  ASSERT_TRUE(data.is_object()) << data;
  EXPECT_EQ(data.as_object().at("stdout"), "42\n");
}

// The route runs on a fiber of the default stack: a tree of output
// directories deeper than a walk recursing per level could go on it is walked
// there; a run making more directories than a run may watch gets an error
// result naming the limit, with its output kept.
TEST_F(LocalPluginTest, DeepOrManyOutputDirectories) {
  auto deep = server().run(caller(), R"j({"output_dirs": ["out"], "code":
      "import os\npath = 'out/' + '/'.join(['d'] * 600)\nos.makedirs(path)\nopen(path + '/deep.txt', 'w').write('found')"})j");
  ASSERT_TRUE(deep.is_object()) << deep;
  ASSERT_TRUE(deep.as_object().contains("artifacts")) << deep;
  const auto& artifacts = deep.as_object().at("artifacts").as_array();
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].as_object().at("name"), "deep.txt");
  EXPECT_EQ(host::crypto::base64_decode(artifacts[0].as_object().at("data").as_string()), "found");

  auto many = server().run(caller(), R"j({"output_dirs": ["out"], "code":
      "import os\nfor i in range(1001): os.makedirs(f'out/d{i}')\nprint('made')"})j");
  ASSERT_TRUE(many.is_string()) << many;
  const auto record = json::parse(std::string(many.as_string()));
  EXPECT_EQ(record.as_object().at("status"), "error");
  EXPECT_EQ(record.as_object().at("stdout"), "made\n");
  EXPECT_NE(std::string(record.as_object().at("error").as_string())
                .find("a run may have at most 1000 directories watched in its output directories"),
            std::string::npos)
      << record;
}

TEST_F(LocalPluginTest, IntegrationRoutesAnswerForAPluginWithoutAccounts) {
  auto exists = server().call("GET", "/integration-exists", caller());
  EXPECT_EQ(exists.status, 200);
  EXPECT_EQ(exists.json().as_object().at("data").as_object().at("has_integration"), true) << exists.body;
  auto schemes = server().call("GET", "/auth-schema", caller());
  EXPECT_EQ(schemes.json().as_object().at("data"), json::parse(R"j({"supported_auth_types": []})j")) << schemes.body;
  auto select = server().call("POST", "/integrations/anyone", caller());
  EXPECT_EQ(select.json().as_object().at("data"),
            json::parse(R"j({"success": false, "error": "Selecting integration not supported by this plugin. )j"
                        R"j(Code Interpreter automatically enabled for all clients."})j"))
      << select.body;
}

TEST_F(LocalPluginTest, AgentsGetTheToolWithEveryFieldAndTheSameAnswer) {
  auto list = server().mcp(caller(), json::parse(R"j({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})j"));
  ASSERT_EQ(list.status, 200) << list.body;
  for (const char* text : {"\"code_interpreter_execute_code\"", "\"data_source\"", "\"output_dirs\"",
                           "\"additional_packages\"", "\"timeout\"", "Execute code in the sandbox."}) {
    EXPECT_NE(list.body.find(text), std::string::npos) << text << " in " << list.body;
  }
  auto call = server().mcp(caller(), json::parse(R"j({"jsonrpc": "2.0", "id": 2, "method": "tools/call",
      "params": {"name": "code_interpreter_execute_code", "arguments": {"request": {"code": "print(2 ** 10)"}}}})j"));
  ASSERT_EQ(call.status, 200) << call.body;
  EXPECT_NE(call.body.find("1024\\n"), std::string::npos) << call.body;
}

class E2BPluginTest : public ::testing::Test {
 protected:
  static fakes::FakeE2B& fake() {
    static fakes::FakeE2B instance("e2b-test-key", "e2b.test");
    return instance;
  }
  static PluginServer& server() {
    static PluginServer instance(Settings{{"E2B_API_KEY", "e2b-test-key"},
                                  {"E2B_DOMAIN", "e2b.test"},
                                  {"VESK_UPSTREAM_REMAP", fake().remap_entries()}});
    return instance;
  }
};

TEST_F(E2BPluginTest, RunsInTheServiceAndReturnsCreatedFiles) {
  fake().on_execute([](const std::string& code) {
    fakes::FakeE2B::Run run;
    run.messages.push_back({{"type", "stdout"}, {"text", code == "print('hi')" ? "hi\n" : "?\n"}});
    run.created_files["/home/user/out/report.csv"] = "a,b\n1,2\n";
    return run;
  });
  auto caller = server().new_caller();
  auto data = server().run(caller, R"j({"code": "print('hi')", "output_dirs": ["out"],
                                        "data_source": [{"a": 1}]})j");
  ASSERT_TRUE(data.is_object()) << data;
  const auto& artifacts = data.as_object().at("artifacts").as_array();
  ASSERT_EQ(artifacts.size(), 1u) << data;
  EXPECT_EQ(artifacts[0].as_object().at("name"), "report.csv");
  EXPECT_EQ(host::crypto::base64_decode(artifacts[0].as_object().at("data").as_string()), "a,b\n1,2\n");
  EXPECT_NE(std::string(data.as_object().at("result").as_string()).find("Output: hi\n"), std::string::npos) << data;
  EXPECT_EQ(fake().files().at("/files/data.csv"), "a\n1\n");
  EXPECT_EQ(fake().created_sandboxes(), fake().killed_sandboxes());
}

// The longest kind of run: packages first, then 300 s of code. It runs in a
// secured sandbox that the service keeps to the end of the run's budget,
// output files included; the fake's clock stands in for the minutes.
TEST_F(E2BPluginTest, LongRunAfterAnInstallKeepsItsSecuredSandboxToTheEnd) {
  fake().on_execute([](const std::string& code) {
    fakes::FakeE2B::Run run;
    if (code.find("pip") != std::string::npos) {
      fake().advance_clock(std::chrono::seconds(239));  // installing took nearly all its time
      return run;
    }
    fake().advance_clock(std::chrono::seconds(300 + 14));  // the run's limit and the wait for its answer
    run.messages.push_back({{"type", "stdout"}, {"text", "fitted\n"}});
    run.created_files["/home/user/out/model.txt"] = "weights";
    return run;
  });
  auto caller = server().new_caller();
  auto data = server().run(caller, R"j({"code": "fit()", "timeout": 300, "additional_packages": ["numpy"],
                                        "output_dirs": ["out"]})j");
  ASSERT_TRUE(data.is_object()) << data;
  const auto& artifacts = data.as_object().at("artifacts").as_array();
  ASSERT_EQ(artifacts.size(), 1u) << data;
  EXPECT_EQ(host::crypto::base64_decode(artifacts[0].as_object().at("data").as_string()), "weights");
  const json::Object created = fake().last_create();
  // A v2 sandbox is secured without asking: the fake refuses a body with "secure".
  EXPECT_FALSE(created.contains("secure"));
  // At least the run's budget: its 300 s, 150 s around it, 240 s for the packages.
  EXPECT_GE(created.at("timeout").as_int64(), 300 + 150 + 240);
  EXPECT_EQ(fake().created_sandboxes(), fake().killed_sandboxes()) << "killed at the end, not expired";
}

// The service keeps a sandbox for whole seconds: the time left to the run's
// deadline is rounded up, so the sandbox outlives the deadline by the whole
// margin, never by a fraction of a second less.
TEST_F(E2BPluginTest, TheSandboxOutlivesTheDeadlineByTheWholeMargin) {
  sandbox::E2BSandboxFactory factory(
      http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", fake().remap_entries()}}, false)),
      std::make_shared<host::runtime::Executor>(1), {"e2b-test-key", "e2b.test"});
  const int created = fake().created_sandboxes();
  // A deadline of whole seconds and nine tenths: what is left of it when the
  // sandbox is asked for is a fraction past a whole second, on any machine.
  // Minutes of it, so that however long a busy machine takes to ask, the
  // deadline is still ahead and the sandbox is made.
  constexpr auto kTime = vesk::testing::kHangGuard + std::chrono::milliseconds(900);
  const auto deadline = host::runtime::Deadline::after(kTime);
  host::runtime::Deadline::Clock::duration left_after{};
  {
    const host::runtime::ContextScope scope(host::runtime::WorkContext{
        std::make_shared<host::runtime::Requester>(std::function<bool()>(), deadline)});
    auto sandbox = factory.create({});
    left_after = deadline.when() - host::runtime::Deadline::Clock::now();
    sandbox->terminate();
  }
  ASSERT_EQ(fake().created_sandboxes(), created + 1);
  const std::chrono::seconds lifetime(fake().last_create().at("timeout").as_int64());
  // It outlives what was left of the deadline (no less than what is left
  // once it was made) by the whole 30 s margin: rounded down, it would end
  // short of it. And it asks for no more than the whole seconds of its time.
  EXPECT_GE(lifetime, left_after + std::chrono::seconds(30));
  EXPECT_LE(lifetime, std::chrono::ceil<std::chrono::seconds>(kTime) + std::chrono::seconds(30));
}

TEST(DisabledPlugin, WithoutAnyBackendCallersAreTurnedAway) {
  PluginServer server(Settings{});
  auto caller = server.new_caller();
  auto response = server.call("POST", "/execute_code", caller, json::parse(R"j({"code": "print(1)"})j"));
  EXPECT_EQ(response.status, 503) << response.body;
  EXPECT_EQ(response.json().as_object().at("detail"), "Code Interpreter Plugin is disabled.");
  auto exists = server.call("GET", "/integration-exists", caller);
  EXPECT_EQ(exists.json().as_object().at("data").as_object().at("has_integration"), false) << exists.body;
  auto select = server.call("POST", "/integrations/anyone", caller);
  EXPECT_EQ(select.json().as_object().at("data").as_object().at("error"),
            "Code Interpreter plugin is disabled. Missing required environment variables.")
      << select.body;
}

TEST(DisabledPlugin, WithAKeyButNoDomainTheRunReportsIt) {
  PluginServer server(Settings{{"E2B_API_KEY", "e2b-test-key"}});
  auto caller = server.new_caller();
  auto data = server.run(caller, R"j({"code": "print(1)"})j");
  ASSERT_TRUE(data.is_string()) << data;
  EXPECT_NE(std::string(data.as_string()).find("\"error\": \"E2B domain is not configured.\""), std::string::npos)
      << data;
  auto exists = server.call("GET", "/integration-exists", caller);
  EXPECT_EQ(exists.json().as_object().at("data").as_object().at("has_integration"), false) << exists.body;
}

}  // namespace
}  // namespace vesk::code_interpreter
