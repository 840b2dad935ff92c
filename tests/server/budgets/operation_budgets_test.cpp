// Operations whose outside service may take longer than an ordinary request:
// each runs past VESK_REQUEST_TIMEOUT_SECONDS (and MCP's own setting) up to a
// time of its own, and past that answers as the operation itself says, not
// with the generic 504 of a request whose time ran out.

#include "code_interpreter/plugin.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/fake_aci.hpp"
#include "fakes/fake_e2b.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/fake_google_drive.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/mcp_call.hpp"
#include "fakes/test_http_client.hpp"
#include "github/plugin.hpp"
#include "google/linked_account.hpp"
#include "google_drive/plugin.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "revezu/factory.hpp"
#include "sql/plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMasterKey = "budgets-master-key";
constexpr const char* kGithubToken = "gho_budgets";
constexpr const char* kAciKey = "aci-budgets-key";
// Every request and MCP call ends after this, unless its operation has more.
constexpr auto kRequestTime = 1s;
// A task run inline for a caller who waits has this.
constexpr auto kTaskTime = 4s;
// How late the fakes answer an operation that stays inside its own time.
constexpr auto kSlowAnswer = 2s;
// The own limits of an ACI execution and a Drive download link, shortened.
constexpr auto kOwnLimit = 4s;
// How late the fakes answer an operation past its own limit.
constexpr auto kPastOwnLimit = 6s;
// VESK_SQL_STATEMENT_TIMEOUT, longer than a request.
constexpr auto kStatementLimit = 4s;

json::Value issue(int number) { return fakes::github_issue(number, "x", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"); }

json::Array issues(int count) {
  json::Array out;
  for (int n = 1; n <= count; ++n) out.push_back(issue(n));
  return out;
}

// The server with the four plugins, every outside service a fake, and the
// request times shortened.
class BudgetServer {
 public:
  BudgetServer() : e2b_("e2b-budgets-key", "e2b.test"), aci_(kAciKey), drive_(google_) {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    google_.add_account({.email = "ada@example.com", .name = "Ada Lovelace"});
    github_.add_token(kGithubToken, "vesk-bot");
    github_.add_organization("octo", "O_octo");
    github_.seed_list("/repos/octo/quick/issues", issues(2));
    // Three pages of a hundred.
    github_.seed_list("/repos/octo/long/issues", issues(250));
    // The same, for searches whose callers do not wait (nothing cached from the others).
    github_.seed_list("/repos/octo/quick-unwaited/issues", issues(2));
    github_.seed_list("/repos/octo/long-unwaited/issues", issues(250));
    aci_.add_app({"WEB_SEARCH", "Searches the web", std::nullopt, {"no_auth"}});
    aci_.add_function("WEB_SEARCH",
                      json::Object{{"name", "WEB_SEARCH__SEARCH"},
                                   {"description", "Searches"},
                                   {"input_schema", json::parse(R"({"properties": {"query": {"type": "string"}}})")}});

    std::map<std::string, std::string> settings{
        {"VESK_REQUEST_TIMEOUT_SECONDS", std::to_string(kRequestTime.count())},
        {"VESK_MCP_REQUEST_TIMEOUT_SECONDS", std::to_string(kRequestTime.count())},
        {"VESK_TASK_TIMEOUT_SECONDS", std::to_string(kTaskTime.count())},
        {"VESK_UPSTREAM_REMAP",
         e2b_.remap_entries() + "," + aci_.remap_entry() + "," + github_.remap() + "," + google_.remap()},
        {"VESK_API_URL", "https://connectors.example.test"},
        {"E2B_API_KEY", "e2b-budgets-key"},
        {"E2B_DOMAIN", "e2b.test"},
        {"REVEZU_API_KEY", kAciKey},
        {"GITHUB_API_KEY", kGithubToken},
        {"GOOGLE_CLIENT_ID", google_.client_id()},
        {"GOOGLE_CLIENT_SECRET", google_.client_secret()},
        {"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
        {"REVEZU_EXECUTE_TIMEOUT_SECONDS", std::to_string(kOwnLimit.count())},
        {"VESK_DRIVE_DOWNLOAD_LINK_TIMEOUT_SECONDS", std::to_string(kOwnLimit.count())},
        {"VESK_SQL_STATEMENT_TIMEOUT", std::to_string(kStatementLimit.count())},
        {"VESK_SQL_ALLOW_LOOPBACK", "1"},
    };
    const host::ConfigService config(settings, false);
    const auto aci_http = http::make_http_client(config);
    server_ = std::make_unique<fakes::LoopbackConnectorServer>("budgets", settings, [&](server::PluginList& plugins) {
      code_interpreter::add_code_interpreter_plugin(plugins);
      github::add_github_plugin(plugins);
      google_drive::add_google_drive_plugin(plugins);
      revezu::add_revezu_plugins(plugins, config, *aci_http);
      sql::add_sql_plugin(plugins);
    });
    client_ = vesk::fakes::test_http_client(host::ConfigService({}, false));
    user_ = new_user();
    google::testing::link_google_account(server_->services(), google_, user_.client_id, user_.user_id, "google_drive",
                                         "ada@example.com");
  }

  fakes::FakeE2B& e2b() { return e2b_; }
  fakes::FakeAci& aci() { return aci_; }
  fakes::FakeGithub& github() { return github_; }
  fakes::FakeGoogleDrive& drive() { return drive_; }

  enum class As { master_key, user, nobody };
  // POST to a route as the master key, the linked user or without credentials.
  http::Response post(const std::string& path, json::Value body, As as = As::master_key) {
    http::Request request;
    request.method = "POST";
    request.url = server_->url("/connectors" + path);
    if (as != As::nobody) request.headers.add("X-Api-Key", as == As::user ? user_.api_key : kMasterKey);
    if (as == As::user) request.headers.add("Authorization", "Bearer " + user_.token);
    request.body = http::JsonBody{std::move(body)};
    request.timeout = 60s;
    return client_->perform(request);
  }

  // One tools/call on `plugin`'s MCP server as the linked user: the JSON-RPC answer.
  json::Value call_tool(const std::string& plugin, const std::string& tool, json::Object arguments) {
    return fakes::mcp_call(*client_, server_->url("/" + plugin + "/mcp"), user_.api_key, user_.token, "tools/call",
                           {{"name", tool}, {"arguments", std::move(arguments)}});
  }

  // A JSON-RPC batch on `plugin`'s MCP server as the linked user.
  http::Response mcp_batch(const std::string& plugin, json::Array messages) {
    http::Request request;
    request.method = "POST";
    request.url = server_->url("/" + plugin + "/mcp");
    request.headers.add("Accept", "application/json, text/event-stream");
    request.headers.add("X-Api-Key", user_.api_key);
    request.headers.add("Authorization", "Bearer " + user_.token);
    request.body = http::JsonBody{json::Value(std::move(messages))};
    request.timeout = 60s;
    return client_->perform(request);
  }

  // Links the user's no-authentication ACI app once its tools are served.
  void link_aci_app() {
    ASSERT_TRUE(vesk::testing::comes_true(
        [&] { return post("/web_search/search", json::Object{{"query", "probe"}}, As::nobody).status != 404; }, 60s,
        20ms))
        << "the ACI app's tools were never served";
    const auto linked =
        post("/web_search/integrations", json::Object{{"callback_url", "https://app.example.test/linked"}}, As::user);
    ASSERT_EQ(linked.status, 200) << linked.body;
  }

 private:
  struct User {
    std::string api_key, token, client_id, user_id;
  };
  User new_user() {
    const auto created = server_->services().create_client_service().create_client("budgets");
    const auto user = server_->services().create_user_service().create_user(created.api_key, "budgets-user");
    return {created.api_key, server_->services().create_token_service().create_token(user).token, created.client.id,
            user.id};
  }

  fakes::FakeE2B e2b_;
  fakes::FakeAci aci_;
  fakes::FakeGithub github_;
  fakes::FakeGoogle google_;
  fakes::FakeGoogleDrive drive_;
  std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  std::shared_ptr<http::Client> client_;
  User user_;
};

BudgetServer& server() {
  static BudgetServer instance;
  return instance;
}

// The code interpreter alone, running code in the local sandbox.
class LocalSandboxServer {
 public:
  LocalSandboxServer()
      : server_("budgets-local",
                {{"VESK_SANDBOX", "local"},
                 {"VESK_REQUEST_TIMEOUT_SECONDS", std::to_string(kRequestTime.count())},
                 {"VESK_MCP_REQUEST_TIMEOUT_SECONDS", std::to_string(kRequestTime.count())},
                 {"VESK_TASK_TIMEOUT_SECONDS", std::to_string(kTaskTime.count())}},
                code_interpreter::add_code_interpreter_plugin),
        client_(vesk::fakes::test_http_client(host::ConfigService({}, false))) {}

  http::Response run(const std::string& code, int timeout) {
    http::Request request;
    request.method = "POST";
    request.url = server_.url("/connectors/code_interpreter/execute_code");
    request.headers.add("X-Api-Key", kMasterKey);
    request.body = http::JsonBody{json::Object{{"code", code}, {"timeout", timeout}}};
    request.timeout = 60s;
    return client_->perform(request);
  }

 private:
  fakes::LoopbackConnectorServer server_;
  std::shared_ptr<http::Client> client_;
};

LocalSandboxServer& local_sandbox() {
  static LocalSandboxServer instance;
  return instance;
}

// The code run answered by E2B after `delay`.
void e2b_answers_after(std::chrono::milliseconds delay) {
  server().e2b().on_execute([delay](const std::string&) {
    (void)server().e2b().server().block_until_released(delay);
    fakes::FakeE2B::Run run;
    run.messages.push_back({{"type", "stdout"}, {"text", "done\n"}});
    return run;
  });
}

// The data of a 200 answer.
json::Value data_of(const http::Response& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  const json::Value body = response.json();
  return body.is_object() && body.as_object().contains("data") ? body.at("data") : body;
}

// The data of a tool's result.
json::Value tool_data(const json::Value& answer) {
  const auto* result = answer.as_object().if_contains("result");
  if (result == nullptr) {
    ADD_FAILURE() << json::dump(answer);
    return nullptr;
  }
  EXPECT_EQ(result->at("isError"), json::Value(false)) << json::dump(answer);
  return result->at("structuredContent").at("data");
}

// A code run's answer: the run's record, which the route gives as JSON text.
json::Object run_record(const json::Value& data) {
  return json::parse(data.is_string() ? std::string(data.as_string()) : json::dump(data)).as_object();
}

// A run inside its own limit prints "done"; one past it (a 1 s limit) ends as
// the run's own time-out.
void expect_run_result(const json::Object& record, bool past) {
  if (past) {
    EXPECT_EQ(record.at("status"), json::Value("timeout")) << json::dump(record);
    EXPECT_EQ(record.at("error"), json::Value("Execution timed out after 1 seconds"));
  } else {
    EXPECT_EQ(record.at("status"), json::Value("success")) << json::dump(record);
    EXPECT_EQ(record.at("stdout"), json::Value("done\n"));
  }
}

// An issue search run in the server (no worker), slower than a request's time.
void search_issues_inline(bool past, bool waiting) {
  // Past: three pages, each as slow, outlast the task's time.
  server().github().set_page_delay(kSlowAnswer);
  const auto response = server().post(
      "/github/search_issues", json::Object{{"repositories", json::Array{std::string(past ? "octo/long" : "octo/quick") +
                                                                           (waiting ? "" : "-unwaited")}},
                                            {"fields", json::Array{"number"}},
                                            {"waiting", waiting}});
  server().github().set_page_delay(0ms);
  if (past) {
    EXPECT_EQ(response.status, 504) << response.body;
    EXPECT_NE(response.body.find("time ran out"), std::string::npos) << response.body;
  } else {
    EXPECT_EQ(data_of(response).as_array().size(), 2U) << response.body;
  }
}

// A statement on the PostgreSQL server of the tests, slower than a request.
void run_slow_statement(bool past) {
  const char* url = std::getenv("VESK_TEST_DATABASE_URL");
  ASSERT_NE(url, nullptr) << "run only with a database (Operation::needs_database)";
  static const bool stored = [url] {
    // Saving tests the connection within this server's short request time,
    // which a loaded machine (a sanitizer build beside other suites) can
    // outlast; the save is this test's setup, not what it checks, so it is
    // asked again then.
    http::Response answer;
    for (int attempt = 0; attempt < 3; ++attempt) {
      answer = server().post(
          "/sql/integrations", json::Object{{"auth_type", "custom"}, {"configuration", json::Object{{"url", url}}}},
          BudgetServer::As::user);
      if (answer.body.find("time ran out") == std::string::npos) break;
    }
    EXPECT_EQ(answer.status, 200) << answer.body;
    return true;
  }();
  (void)stored;
  // Past: the statement outlasts VESK_SQL_STATEMENT_TIMEOUT, which ends it.
  const auto response = server().post(
      "/sql/query", json::Object{{"query", past ? "SELECT pg_sleep(6) AS slept" : "SELECT pg_sleep(2) AS slept"}},
      BudgetServer::As::user);
  if (past) {
    // The database's own limit or ours, whichever notices first.
    EXPECT_EQ(response.status, 400) << response.body;
    EXPECT_TRUE(response.body.find("statement timeout") != std::string::npos ||
                response.body.find("ran longer than 4 seconds") != std::string::npos)
        << response.body;
  } else {
    EXPECT_EQ(data_of(response).as_array().size(), 1U) << response.body;
  }
}

struct Operation {
  const char* name;
  // Makes the fake answer late, calls the operation and checks its answer.
  // `past`: later than the operation's own time.
  std::function<void(bool past)> run;
  // Whether it is run past its own time too (the MCP run's limit is the
  // HTTP run's, checked there).
  bool past_is_covered = true;
  // Run only where the tests have a PostgreSQL server (VESK_TEST_DATABASE_URL).
  bool needs_database = false;
};

TEST(OperationBudgets, LongerThanARequestButInsideTheirOwnTimeTheyAnswerNormallyAndPastItAsTheyThemselvesSay) {
  const Operation operations[]{
      {"code run on E2B over HTTP",
       [](bool past) {
         // Past: E2B keeps the run beyond its own limit (1 s) and the time allowed for its answer.
         e2b_answers_after(past ? 30s : kSlowAnswer);
         const auto record = run_record(data_of(server().post(
             "/code_interpreter/execute_code", json::Object{{"code", "work()"}, {"timeout", past ? 1 : 10}})));
         expect_run_result(record, past);
       }},
      {"code run in the local sandbox",
       [](bool past) {
         const auto record = run_record(data_of(local_sandbox().run(
             past ? "import time\ntime.sleep(30)" : "import time\ntime.sleep(2)\nprint('done')", past ? 1 : 10)));
         expect_run_result(record, past);
       }},
      {"code run on E2B as an MCP tool",
       [](bool) {
         e2b_answers_after(kSlowAnswer);
         const auto answer = server().call_tool("code_interpreter", "code_interpreter_execute_code",
                                                {{"request", json::Object{{"code", "work()"}, {"timeout", 10}}}});
         const auto record = run_record(tool_data(answer));
         EXPECT_EQ(record.at("status"), json::Value("success")) << json::dump(record);
       },
       false},
      {"ACI execution",
       [](bool past) {
         server().aci().set_execution_delay(past ? kPastOwnLimit : kSlowAnswer);
         const auto response =
             server().post("/web_search/search", json::Object{{"query", "c++"}}, BudgetServer::As::user);
         server().aci().set_execution_delay(0ms);
         if (past) {
           EXPECT_EQ(response.status, 502) << response.body;
           EXPECT_EQ(
               response.json(),
               json::parse(R"({"detail": "ACI did not answer POST /functions/WEB_SEARCH__SEARCH/execute in time"})"));
         } else {
           EXPECT_EQ(data_of(response).at("function"), json::Value("WEB_SEARCH__SEARCH")) << response.body;
         }
       }},
      // Without a worker the search runs here whether or not the caller
      // waits, and has the task's time either way.
      {"issue search run inline for a caller who waits", [](bool past) { search_issues_inline(past, true); }},
      {"issue search run inline for a caller who does not wait", [](bool past) { search_issues_inline(past, false); }},
      {"SQL statement", run_slow_statement, true, true},
      {"Drive download",
       [](bool past) {
         const std::string id = server().drive().add_file({.name = "notes.pdf",
                                                           .mime_type = "application/pdf",
                                                           .parents = {fakes::FakeGoogleDrive::root_id()},
                                                           .content = "the notes",
                                                           .owner = "ada@example.com"});
         server().drive().set_link_delay(past ? kPastOwnLimit : kSlowAnswer);
         // Past: the conversion to Markdown, whose message names the link's limit.
         const auto response =
             server().post(past ? "/google_drive/get_markdown_content" : "/google_drive/download_file",
                           json::Object{{"id", id}}, BudgetServer::As::user);
         server().drive().set_link_delay(0ms);
         if (past) {
           EXPECT_EQ(response.status, 504) << response.body;
           EXPECT_EQ(response.json(), json::parse(R"({"detail": "Download timed out after 4.0 seconds"})"));
         } else {
           EXPECT_EQ(response.status, 200) << response.body;
           EXPECT_EQ(response.body, "the notes");
         }
       }},
  };
  server().link_aci_app();
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    if (operation.needs_database && std::getenv("VESK_TEST_DATABASE_URL") == nullptr) {
      std::cout << "VESK_TEST_DATABASE_URL is not set: " << operation.name << " is not run\n";
      continue;
    }
    const auto started = Clock::now();
    operation.run(false);
    EXPECT_GE(Clock::now() - started, kSlowAnswer) << "the fake answered before the request's own time ran out";
    if (operation.past_is_covered) operation.run(true);
  }
}

// In a batch, a tool with a time of its own keeps it; the messages after it
// are not started once MCP's own time has passed, and say so.
TEST(OperationBudgets, ABatchRunsAToolForItsOwnTimeAndStartsNothingAfterMcpsTime) {
  e2b_answers_after(kSlowAnswer);
  const json::Object run{{"name", "code_interpreter_execute_code"},
                         {"arguments", json::Object{{"request", json::Object{{"code", "work()"}, {"timeout", 10}}}}}};
  const auto response = server().mcp_batch(
      "code_interpreter",
      json::Array{json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", run}},
                  json::Object{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}});
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value answers = response.json();
  ASSERT_EQ(answers.as_array().size(), 2U) << response.body;
  EXPECT_EQ(run_record(tool_data(answers.at(0))).at("status"), json::Value("success")) << response.body;
  EXPECT_EQ(answers.at(1).at("error").at("message"), json::Value("Request timed out: this call was not run"))
      << response.body;
}

}  // namespace
}  // namespace vesk
