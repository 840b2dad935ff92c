// Operations whose outside service may take longer than an ordinary request:
// each runs past VESK_REQUEST_TIMEOUT_SECONDS (and MCP's own setting) up to a
// time of its own, and past that answers as the operation itself says, not
// with the generic 504 of a request whose time ran out.

#include "code_interpreter/plugin.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/door.hpp"
#include "fakes/fake_aci.hpp"
#include "fakes/fake_e2b.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/fake_google_drive.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/mcp_call.hpp"
#include "fakes/test_http_client.hpp"
#include "github/plugin.hpp"
#include "google/linked_account.hpp"
#include "google_drive/plugin.hpp"
#include "host/config_service.hpp"
#include "host/runtime/work_limits.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "revezu/factory.hpp"
#include "sql/database_fixture.hpp"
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
#include <utility>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMasterKey = "budgets-master-key";
constexpr const char* kGithubToken = "gho_budgets";
constexpr const char* kAciKey = "aci-budgets-key";
// Every request and MCP call ends after its request time, unless its
// operation has more: short, so the fakes' late answers need not be long in
// coming. It runs from before the request is read and its caller found,
// which a busy machine may take longer than any time set here: a try whose
// request's time ran out before its operation took over proves nothing, and
// is made again on servers with twice the time (tried, below). Load costs
// tries, never the outcome.
constexpr std::chrono::seconds kFirstRequestTime = 2s;
constexpr std::chrono::seconds kLastRequestTime = 64s;
// How late the fakes answer an operation that stays inside its own time: no
// sooner than this after they are asked, when the request's time has run
// out, which must not end it.
std::chrono::seconds slow_answer(std::chrono::seconds request_time) { return request_time + 1s; }
// GitHub answers a page of issues no sooner than this after it is asked: far
// inside the plugin's own limit on one call to GitHub (5 s), however busy
// the machine. A search slower than a request walks a page more than the
// request has seconds.
constexpr auto kPageDelay = 1s;
// The operations' own times (an ACI execution's, a Drive download link's,
// VESK_SQL_STATEMENT_TIMEOUT, a task's) where they must not run out: far
// past any answer, however busy the machine. Where they must run out they are
// the request's time, and the fakes keep their answer behind a shut door
// until the operation has given up, so "past" is never a race.
constexpr auto kRoomyLimit = std::chrono::duration_cast<std::chrono::seconds>(vesk::testing::kHangGuard);

json::Value issue(int number) { return fakes::github_issue(number, "x", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"); }

json::Array issues(int count) {
  json::Array out;
  for (int n = 1; n <= count; ++n) out.push_back(issue(n));
  return out;
}

// The server with the four plugins, every outside service a fake, the request
// times `request_time` and the operations' own times `own_limit`.
class BudgetServer {
 public:
  BudgetServer(const std::string& label, std::chrono::seconds request_time, std::chrono::seconds own_limit)
      : e2b_("e2b-budgets-key", "e2b.test"), aci_(kAciKey), drive_(google_) {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    google_.add_account({.email = "ada@example.com", .name = "Ada Lovelace"});
    github_.add_token(kGithubToken, "vesk-bot");
    github_.add_organization("octo", "O_octo");
    aci_.add_app({"WEB_SEARCH", "Searches the web", std::nullopt, {"no_auth"}});
    aci_.add_function("WEB_SEARCH",
                      json::Object{{"name", "WEB_SEARCH__SEARCH"},
                                   {"description", "Searches"},
                                   {"input_schema", json::parse(R"({"properties": {"query": {"type": "string"}}})")}});

    std::map<std::string, std::string> settings{
        {"VESK_REQUEST_TIMEOUT_SECONDS", std::to_string(request_time.count())},
        {"VESK_MCP_REQUEST_TIMEOUT_SECONDS", std::to_string(request_time.count())},
        {"VESK_TASK_TIMEOUT_SECONDS", std::to_string(own_limit.count())},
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
        {"REVEZU_EXECUTE_TIMEOUT_SECONDS", std::to_string(own_limit.count())},
        {"VESK_DRIVE_DOWNLOAD_LINK_TIMEOUT_SECONDS", std::to_string(own_limit.count())},
        {"VESK_SQL_STATEMENT_TIMEOUT", std::to_string(own_limit.count())},
        {"VESK_SQL_ALLOW_LOOPBACK", "1"},
    };
    const host::ConfigService config(settings, false);
    const auto aci_http = http::make_http_client(config);
    // A GitHub page, an ACI execution and a Drive download link wait at the
    // door while a test keeps it shut; E2B's runs do as on_execute says.
    fakes::put_door(github_.server(), door_,
                    [](const fakes::RecordedRequest& r) { return r.path.starts_with("/repos/octo/"); });
    fakes::put_door(aci_.server(), door_, [](const fakes::RecordedRequest& r) { return r.path.ends_with("/execute"); });
    fakes::put_door(google_.server(), door_, [](const fakes::RecordedRequest& r) { return r.path == "/download"; });
    server_ = std::make_unique<fakes::LoopbackConnectorServer>(label, settings, [&](server::PluginList& plugins) {
      code_interpreter::add_code_interpreter_plugin(plugins);
      github::add_github_plugin(plugins);
      google_drive::add_google_drive_plugin(plugins);
      revezu::add_revezu_plugins(plugins, config, *aci_http);
      sql::add_sql_plugin(plugins);
    });
    limits_ = host::runtime::WorkLimits::from_config(server_->services().config());
    client_ = vesk::fakes::test_http_client(host::ConfigService({}, false));
    user_ = new_user();
    google::testing::link_google_account(server_->services(), google_, user_.client_id, user_.user_id, "google_drive",
                                         "ada@example.com");
  }

  fakes::FakeE2B& e2b() { return e2b_; }
  fakes::FakeAci& aci() { return aci_; }
  fakes::FakeGithub& github() { return github_; }
  fakes::FakeGoogleDrive& drive() { return drive_; }
  fakes::Door& door() { return *door_; }

  // A request's and a task's times are the process's: each server puts its
  // own back before it is used.
  BudgetServer& use() {
    host::runtime::set_work_limits(limits_);
    return *this;
  }

  // Stores the tests' PostgreSQL server as the user's SQL connection, once.
  void store_sql_connection(const std::string& url) {
    if (sql_stored_) return;
    // Saving tests the connection within this server's short request time,
    // which a loaded machine can outlast; the save is setup here, not what
    // is checked, so it is asked again until it gets an answer of its own.
    http::Response answer;
    ASSERT_TRUE(vesk::testing::comes_true(
        [&] {
          answer = post("/sql/integrations",
                        json::Object{{"auth_type", "custom"}, {"configuration", json::Object{{"url", url}}}}, As::user);
          return answer.body.find("time ran out") == std::string::npos;
        },
        vesk::testing::kHangGuard, 0ms));
    ASSERT_EQ(answer.status, 200) << answer.body;
    sql_stored_ = true;
  }

  enum class As { master_key, user, nobody };
  // POST to a route as the master key, the linked user or without credentials.
  http::Response post(const std::string& path, json::Value body, As as = As::master_key) {
    http::Request request;
    request.method = "POST";
    request.url = server_->url("/connectors" + path);
    if (as != As::nobody) request.headers.add("X-Api-Key", as == As::user ? user_.api_key : kMasterKey);
    if (as == As::user) request.headers.add("Authorization", "Bearer " + user_.token);
    request.body = http::JsonBody{std::move(body)};
    request.timeout = vesk::testing::kHangGuard;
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
    request.timeout = vesk::testing::kHangGuard;
    return client_->perform(request);
  }

  // Links the user's no-authentication ACI app once its tools are served.
  void link_aci_app() {
    ASSERT_TRUE(vesk::testing::comes_true(
        [&] { return post("/web_search/search", json::Object{{"query", "probe"}}, As::nobody).status != 404; }, vesk::testing::kHangGuard,
        20ms))
        << "the ACI app's tools were never served";
    // Setup, not what is checked, within the short request time a loaded
    // machine can outlast: asked again until it gets an answer of its own.
    http::Response linked;
    ASSERT_TRUE(vesk::testing::comes_true(
        [&] {
          linked = post("/web_search/integrations", json::Object{{"callback_url", "https://app.example.test/linked"}},
                        As::user);
          return linked.body.find("time ran out") == std::string::npos;
        },
        vesk::testing::kHangGuard, 0ms));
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
  std::shared_ptr<fakes::Door> door_ = std::make_shared<fakes::Door>();
  std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  host::runtime::WorkLimits limits_;
  std::shared_ptr<http::Client> client_;
  User user_;
  bool sql_stored_ = false;
};

// A request's time is `request_time`; the operations' own times are far past
// any answer, or (`past`) the request's, for the answers that come after
// them. Made when first asked for, with the ACI app linked.
BudgetServer& budgets(bool past, std::chrono::seconds request_time = kFirstRequestTime) {
  static std::map<std::pair<bool, std::chrono::seconds>, std::unique_ptr<BudgetServer>> servers;
  auto& server = servers[{past, request_time}];
  if (!server) {
    server = std::make_unique<BudgetServer>(
        (past ? "budgets-past-" : "budgets-within-") + std::to_string(request_time.count()), request_time,
        past ? request_time : kRoomyLimit);
    server->use().link_aci_app();
  }
  return server->use();
}

// The code interpreter alone, running code in the local sandbox.
class LocalSandboxServer {
 public:
  explicit LocalSandboxServer(std::chrono::seconds request_time)
      : server_("budgets-local-" + std::to_string(request_time.count()),
                {{"VESK_SANDBOX", "local"},
                 {"VESK_REQUEST_TIMEOUT_SECONDS", std::to_string(request_time.count())},
                 {"VESK_MCP_REQUEST_TIMEOUT_SECONDS", std::to_string(request_time.count())},
                 {"VESK_TASK_TIMEOUT_SECONDS", std::to_string(kRoomyLimit.count())}},
                code_interpreter::add_code_interpreter_plugin),
        client_(vesk::fakes::test_http_client(host::ConfigService({}, false))) {}

  http::Response run(const std::string& code, int timeout) {
    http::Request request;
    request.method = "POST";
    request.url = server_.url("/connectors/code_interpreter/execute_code");
    request.headers.add("X-Api-Key", kMasterKey);
    request.body = http::JsonBody{json::Object{{"code", code}, {"timeout", timeout}}};
    request.timeout = vesk::testing::kHangGuard;
    return client_->perform(request);
  }

 private:
  fakes::LoopbackConnectorServer server_;
  std::shared_ptr<http::Client> client_;
};

LocalSandboxServer& local_sandbox(std::chrono::seconds request_time) {
  static std::map<std::chrono::seconds, std::unique_ptr<LocalSandboxServer>> servers;
  auto& server = servers[request_time];
  if (!server) server = std::make_unique<LocalSandboxServer>(request_time);
  // Its times are the roomy server's, which it puts back as it is used.
  (void)budgets(false, request_time);
  return *server;
}

// The code runs on `on`'s E2B once its door is open, answered no sooner than
// `after` since it was asked.
void e2b_answers(BudgetServer& on, std::chrono::milliseconds after) {
  on.e2b().on_execute([&on, after](const std::string&) {
    on.door().pass();
    std::this_thread::sleep_for(after);
    fakes::FakeE2B::Run run;
    run.messages.push_back({{"type", "stdout"}, {"text", "done\n"}});
    return run;
  });
}

// Whether the operation came to its service's door since `before` had come:
// its own time had taken over by then, whatever the request's was.
bool asked_its_service(BudgetServer& on, std::size_t before) { return on.door().arrived() > before; }

// The answer of a request whose own time ran out (504), as any request's is.
bool request_time_ran_out(const http::Response& response) {
  return response.status == 504 && response.body.find("time ran out") != std::string::npos;
}

// Makes `attempt` with the request's time kFirstRequestTime, and again with
// twice the time, on servers of its own, while a try proves nothing: true
// once one did, false if none up to kLastRequestTime did.
bool tried(const std::function<bool(std::chrono::seconds request_time)>& attempt) {
  for (auto time = kFirstRequestTime; time <= kLastRequestTime; time *= 2) {
    SCOPED_TRACE(::testing::Message() << "a request's time of " << time.count() << " s");
    if (attempt(time)) return true;
  }
  return false;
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

// The time a code run asks for: a second past its own limit, else far more
// than the run takes.
int run_limit(bool past) { return past ? 1 : static_cast<int>(kRoomyLimit.count()); }

// An issue search run in the server (no worker), slower than a request's
// time: its walk over the issues takes longer than the request has. Past:
// longer than the task has (the request's time), so the task's time ends it
// however fast the machine.
bool search_issues_inline(bool past, bool waiting, std::chrono::seconds request_time) {
  BudgetServer& on = budgets(past, request_time);
  const auto pages = slow_answer(request_time) / kPageDelay;
  // A listing of its own, so nothing read for another search is reused.
  const std::string repository = std::string("octo/walk") + (waiting ? "" : "-unwaited");
  on.github().seed_list("/repos/" + repository + "/issues", issues(static_cast<int>(pages * 100)));
  on.github().set_page_delay(kPageDelay);
  const std::size_t asked = on.door().arrived();
  const auto response = on.post("/github/search_issues", json::Object{{"repositories", json::Array{repository}},
                                                                      {"fields", json::Array{"number"}},
                                                                      {"waiting", waiting}});
  on.github().set_page_delay(0ms);
  if (!asked_its_service(on, asked)) return false;
  if (past) {
    EXPECT_EQ(response.status, 504) << response.body;
    EXPECT_NE(response.body.find("time ran out"), std::string::npos) << response.body;
  } else {
    EXPECT_EQ(data_of(response).as_array().size(), static_cast<std::size_t>(pages * 100)) << response.body;
  }
  return true;
}

// A statement on the PostgreSQL server of the tests, slower than a request.
bool run_slow_statement(bool past, std::chrono::seconds request_time) {
  const char* url = std::getenv("VESK_TEST_DATABASE_URL");
  if (url == nullptr) {
    ADD_FAILURE() << "run only with a database (Operation::needs_database)";
    return true;
  }
  BudgetServer& on = budgets(past, request_time);
  on.store_sql_connection(url);
  // The statement runs on the test's database, with no door of the test's
  // in its way: a try proves nothing if it ends as a request whose time ran
  // out, which a statement under its own limit never does.
  if (past) {
    // The statement waits for a lock the test holds until its limit ends it.
    const sql::testing::HeldLock lock(sql::testing::kPostgres, url, "budgets_statement");
    const auto response =
        on.post("/sql/query", json::Object{{"query", lock.waiting_statement("slept")}}, BudgetServer::As::user);
    if (request_time_ran_out(response)) return false;
    // The database's own limit or ours, whichever notices first.
    EXPECT_EQ(response.status, 400) << response.body;
    EXPECT_TRUE(response.body.find("statement timeout") != std::string::npos ||
                response.body.find("ran longer than " + std::to_string(request_time.count()) + " seconds") !=
                    std::string::npos)
        << response.body;
  } else {
    const auto response = on.post(
        "/sql/query",
        json::Object{{"query", "SELECT pg_sleep(" + std::to_string(slow_answer(request_time).count()) + ") AS slept"}},
        BudgetServer::As::user);
    if (request_time_ran_out(response)) return false;
    EXPECT_EQ(data_of(response).as_array().size(), 1U) << response.body;
  }
  return true;
}

struct Operation {
  const char* name;
  // Makes the fake answer late, calls the operation with a request's time of
  // `request_time` and checks its answer; false (nothing checked) when the
  // request's time ran out before the operation took over. `past`: later
  // than the operation's own time.
  std::function<bool(bool past, std::chrono::seconds request_time)> run;
  // Whether it is run past its own time too (the MCP run's limit is the
  // HTTP run's, checked there).
  bool past_is_covered = true;
  // Run only where the tests have a PostgreSQL server (VESK_TEST_DATABASE_URL).
  bool needs_database = false;
};

TEST(OperationBudgets, LongerThanARequestButInsideTheirOwnTimeTheyAnswerNormallyAndPastItAsTheyThemselvesSay) {
  const Operation operations[]{
      {"code run on E2B over HTTP",
       [](bool past, std::chrono::seconds request_time) {
         // Past: E2B keeps the run until the server has given up on it.
         BudgetServer& on = budgets(past, request_time);
         e2b_answers(on, past ? 0s : slow_answer(request_time));
         std::optional<fakes::Door::Shut> shut;
         if (past) shut.emplace(on.door());
         const std::size_t asked = on.door().arrived();
         const auto response =
             on.post("/code_interpreter/execute_code", json::Object{{"code", "work()"}, {"timeout", run_limit(past)}});
         if (!asked_its_service(on, asked)) return false;
         expect_run_result(run_record(data_of(response)), past);
         return true;
       }},
      {"code run in the local sandbox",
       [](bool past, std::chrono::seconds request_time) {
         // Past: the run waits for what never comes. The run is the
         // sandbox's, with no door of the test's in its way: a try proves
         // nothing if it ends as a request whose time ran out, which a run
         // under its own time never does.
         const auto response = local_sandbox(request_time)
                                   .run(past ? "import threading\nthreading.Event().wait()"
                                             : "import time\ntime.sleep(" +
                                                   std::to_string(slow_answer(request_time).count()) +
                                                   ")\nprint('done')",
                                        run_limit(past));
         if (request_time_ran_out(response)) return false;
         expect_run_result(run_record(data_of(response)), past);
         return true;
       }},
      {"code run on E2B as an MCP tool",
       [](bool, std::chrono::seconds request_time) {
         BudgetServer& on = budgets(false, request_time);
         e2b_answers(on, slow_answer(request_time));
         const std::size_t asked = on.door().arrived();
         const auto answer =
             on.call_tool("code_interpreter", "code_interpreter_execute_code",
                          {{"request", json::Object{{"code", "work()"}, {"timeout", run_limit(false)}}}});
         if (!asked_its_service(on, asked)) return false;
         const auto record = run_record(tool_data(answer));
         EXPECT_EQ(record.at("status"), json::Value("success")) << json::dump(record);
         return true;
       },
       false},
      {"ACI execution",
       [](bool past, std::chrono::seconds request_time) {
         BudgetServer& on = budgets(past, request_time);
         std::optional<fakes::Door::Shut> shut;
         if (past) shut.emplace(on.door());
         on.aci().set_execution_delay(past ? 0s : slow_answer(request_time));
         const std::size_t asked = on.door().arrived();
         const auto response = on.post("/web_search/search", json::Object{{"query", "c++"}}, BudgetServer::As::user);
         on.aci().set_execution_delay(0ms);
         if (!asked_its_service(on, asked)) return false;
         if (past) {
           EXPECT_EQ(response.status, 502) << response.body;
           EXPECT_EQ(
               response.json(),
               json::parse(R"({"detail": "ACI did not answer POST /functions/WEB_SEARCH__SEARCH/execute in time"})"));
         } else {
           const json::Value data = data_of(response);
           const json::Value* function = data.is_object() ? data.as_object().if_contains("function") : nullptr;
           EXPECT_TRUE(function != nullptr && *function == json::Value("WEB_SEARCH__SEARCH")) << response.body;
         }
         return true;
       }},
      // Without a worker the search runs here whether or not the caller
      // waits, and has the task's time either way.
      {"issue search run inline for a caller who waits",
       [](bool past, std::chrono::seconds request_time) { return search_issues_inline(past, true, request_time); }},
      {"issue search run inline for a caller who does not wait",
       [](bool past, std::chrono::seconds request_time) { return search_issues_inline(past, false, request_time); }},
      {"SQL statement", run_slow_statement, true, true},
      {"Drive download",
       [](bool past, std::chrono::seconds request_time) {
         BudgetServer& on = budgets(past, request_time);
         const std::string id = on.drive().add_file({.name = "notes.pdf",
                                                     .mime_type = "application/pdf",
                                                     .parents = {fakes::FakeGoogleDrive::root_id()},
                                                     .content = "the notes",
                                                     .owner = "ada@example.com"});
         std::optional<fakes::Door::Shut> shut;
         if (past) shut.emplace(on.door());
         on.drive().set_link_delay(past ? 0s : slow_answer(request_time));
         const std::size_t asked = on.door().arrived();
         // Past: the conversion to Markdown, whose message names the link's limit.
         const auto response = on.post(past ? "/google_drive/get_markdown_content" : "/google_drive/download_file",
                                       json::Object{{"id", id}}, BudgetServer::As::user);
         on.drive().set_link_delay(0ms);
         if (!asked_its_service(on, asked)) return false;
         if (past) {
           EXPECT_EQ(response.status, 504) << response.body;
           EXPECT_EQ(response.json(), json::Value(json::Object{
                                          {"detail", "Download timed out after " +
                                                         std::to_string(request_time.count()) + ".0 seconds"}}));
         } else {
           EXPECT_EQ(response.status, 200) << response.body;
           EXPECT_EQ(response.body, "the notes");
         }
         return true;
       }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    if (operation.needs_database && std::getenv("VESK_TEST_DATABASE_URL") == nullptr) {
      std::cout << "VESK_TEST_DATABASE_URL is not set: " << operation.name << " is not run\n";
      continue;
    }
    EXPECT_TRUE(tried([&](std::chrono::seconds request_time) {
      const auto started = Clock::now();
      if (!operation.run(false, request_time)) return false;
      EXPECT_GE(Clock::now() - started, slow_answer(request_time))
          << "the fake answered before the request's own time ran out";
      return true;
    })) << "inside its own time: no try's operation took over before the request's time ran out";
    if (operation.past_is_covered) {
      EXPECT_TRUE(tried([&](std::chrono::seconds request_time) { return operation.run(true, request_time); }))
          << "past its own time: no try's operation took over before the request's time ran out";
    }
  }
}

// In a batch, a tool with a time of its own keeps it; the messages after it
// are not started once MCP's own time has passed, and say so.
TEST(OperationBudgets, ABatchRunsAToolForItsOwnTimeAndStartsNothingAfterMcpsTime) {
  EXPECT_TRUE(tried([](std::chrono::seconds request_time) {
    BudgetServer& on = budgets(false, request_time);
    e2b_answers(on, slow_answer(request_time));
    const json::Object run{
        {"name", "code_interpreter_execute_code"},
        {"arguments", json::Object{{"request", json::Object{{"code", "work()"}, {"timeout", run_limit(false)}}}}}};
    const std::size_t asked = on.door().arrived();
    const auto response = on.mcp_batch(
        "code_interpreter",
        json::Array{json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", run}},
                    json::Object{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}});
    if (!asked_its_service(on, asked)) return false;
    if (response.status != 200) {
      ADD_FAILURE() << response.status << " " << response.body;
      return true;
    }
    const json::Value answers = response.json();
    if (!answers.is_array() || answers.as_array().size() != 2U) {
      ADD_FAILURE() << response.body;
      return true;
    }
    EXPECT_EQ(run_record(tool_data(answers.at(0))).at("status"), json::Value("success")) << response.body;
    EXPECT_EQ(answers.at(1).at("error").at("message"), json::Value("Request timed out: this call was not run"))
        << response.body;
    return true;
  })) << "no try's run was asked for before MCP's time ran out";
}

}  // namespace
}  // namespace vesk
