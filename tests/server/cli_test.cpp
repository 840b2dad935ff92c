#include "fakes/fake_e2b.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/test_http_client.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/identity/client_service.hpp"
#include "host/identity/token_service.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/store/database.hpp"
#include "host/store/sql_integration_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "server/executable_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::server {
namespace {

// The longest a test waits for something that normally takes a moment (a
// line logged, a process gone, a request at a fake): only so that a broken
// build fails instead of hanging the suite, never a measure of speed. A wait
// on the program counts only the time it sat idle.
using vesk::testing::kHangGuard;

// The program under test, as built.
class Process : public testing::Process {
 public:
  Process(const std::vector<std::string>& args, const std::filesystem::path& data_dir,
          const std::vector<std::string>& extra_env = {})
      : testing::Process(VESK_CONNECTORS_BINARY, args, data_dir, extra_env) {}
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    data_dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(data_dir_, ignored);
  }

  Result run(const std::vector<std::string>& args) {
    Process process(args, data_dir_);
    const auto status = process.wait(kHangGuard);
    EXPECT_TRUE(status) << "still running";
    return {status.value_or(-1), process.out, process.err};
  }

  // The one line a command prints.
  std::string line_of(const std::vector<std::string>& args) {
    const Result result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.ends_with("\n"));
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    return result.out.substr(0, result.out.find('\n'));
  }

  std::filesystem::path data_dir_;
};

TEST_F(CliTest, AdminCommandsPrintUsableCredentials) {
  const std::string api_key = line_of({"admin", "create-client", "cli test"});
  const std::string user_id = line_of({"admin", "create-user", "alice", "--email", "alice@example.com"});
  const std::string token = line_of({"admin", "create-token", user_id, "--ttl", "600"});

  const host::ConfigService config({{"VESK_DATA_DIR", data_dir_.string()}}, false);
  const auto database = host::store::Database::from_settings(config);
  const host::identity::SqlClientService clients(*database);
  ASSERT_TRUE(clients.is_api_key_valid(api_key));
  const host::identity::SqlUserService users(*database, clients);
  const auto tokens = host::identity::SignedTokenService::from_settings(config, clients, users);
  EXPECT_EQ(tokens.verify_token_and_get_user_id(api_key, token), user_id);
  std::string tampered = token;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_THROW((void)tokens.verify_token_and_get_user_id(api_key, tampered), host::UnauthorizedException);

  const Result again = run({"admin", "create-user", "alice"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("error: User already exists"), std::string::npos) << again.err;
  const Result nobody = run({"admin", "create-token", "no-such-user"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_TRUE(nobody.out.empty());
}

TEST_F(CliTest, AdminCanCutAUserOff) {
  const std::string api_key = line_of({"admin", "create-client", "cli test"});
  const std::string user_id = line_of({"admin", "create-user", "bob"});
  const std::string before = line_of({"admin", "create-token", user_id});

  const host::ConfigService config({{"VESK_DATA_DIR", data_dir_.string()}}, false);
  auto verify = [&](const std::string& token) {
    // A fresh service each time, as another server process would be.
    const auto database = host::store::Database::from_settings(config);
    const host::identity::SqlClientService clients(*database);
    const host::identity::SqlUserService users(*database, clients);
    return host::identity::SignedTokenService::from_settings(config, clients, users)
        .verify_token_and_get_user_id(api_key, token);
  };
  EXPECT_EQ(verify(before), user_id);

  const Result revoked = run({"admin", "revoke-tokens", user_id});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_THROW((void)verify(before), host::UnauthorizedException);
  const std::string after = line_of({"admin", "create-token", user_id});
  EXPECT_EQ(verify(after), user_id);

  const Result deleted = run({"admin", "delete-user", user_id});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_THROW((void)verify(after), host::UnauthorizedException);
  for (const char* sub : {"delete-user", "revoke-tokens"}) {
    const Result again = run({"admin", sub, user_id});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("error: User not found"), std::string::npos) << again.err;
  }
}

TEST_F(CliTest, BadCommandLinesPrintUsageAndExit2) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"start"}, {"serve", "--port", "x"}, {"serve", "--verbose"}, {"admin", "create-token", "u", "--ttl", "-5"},
      {"admin", "create-client"}, {"worker", "extra"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Result result = run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.out.empty());
    EXPECT_NE(result.err.find("usage:\n  vesk-connectors serve [--host H] [--port P]"), std::string::npos) << result.err;
  }
}

TEST_F(CliTest, RoutesOfAnUnknownPluginIsAnErrorAndWorkerWithoutBrokerSaysSo) {
  const Result routes = run({"admin", "routes", "nope"});
  EXPECT_EQ(routes.status, 1);
  EXPECT_NE(routes.err.find("unknown plugin \"nope\""), std::string::npos) << routes.err;

  const Result worker = run({"worker"});
  EXPECT_EQ(worker.status, 0) << worker.err;
  EXPECT_NE(worker.out.find("The task queue is not configured"), std::string::npos) << worker.out;
}

TEST_F(CliTest, ServeRefusesToStartOnBadSettingsNamingTheSetting) {
  // A port already taken, held open for the test's duration.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken = std::to_string(ntohs(address.sin_port));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message_part;
  };
  // A shared store needs both keys; with them the URL itself is checked.
  const std::string kKey = "VESK_ENCRYPTION_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const std::string kSigningKey = "VESK_TOKEN_SIGNING_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  const Case cases[] = {
      {"port not a number", {"serve"}, {"VESK_PORT=http"}, "VESK_PORT"},
      {"port out of range", {"serve"}, {"VESK_PORT=70000"}, "VESK_PORT"},
      {"no carriers", {"serve", "--port", "0"}, {"VESK_EXECUTOR_THREADS=0"}, "VESK_EXECUTOR_THREADS"},
      {"no store lane threads", {"serve", "--port", "0"}, {"VESK_LANE_STORE_THREADS=0"}, "VESK_LANE_STORE_THREADS"},
      {"negative SQL lane", {"serve", "--port", "0"}, {"VESK_LANE_SQL_THREADS=-2"}, "VESK_LANE_SQL_THREADS"},
      {"no request queue", {"serve", "--port", "0"}, {"VESK_HTTP_QUEUE_LIMIT=0"}, "VESK_HTTP_QUEUE_LIMIT"},
      {"unknown store", {"serve", "--port", "0"}, {"VESK_DATABASE_URL=mysql://u:p@localhost/db"}, "VESK_DATABASE_URL"},
      {"store URL with a bad port",
       {"serve", "--port", "0"},
       {"VESK_DATABASE_URL=postgresql://u:p@localhost:5432x/db", kKey, kSigningKey},
       "error: VESK_DATABASE_URL: the port must be a number"},
      {"port taken", {"serve", "--port", taken}, {}, "error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process process(c.args, data_dir_, c.env);
    EXPECT_EQ(process.wait(kHangGuard), 1) << process.err;
    EXPECT_NE(process.err.find(c.message_part), std::string::npos) << process.err;
    EXPECT_EQ(process.err.find("u:p@"), std::string::npos) << "a credential reached the message";
  }
  close(holder);
}

TEST_F(CliTest, ServeAnswersJsonUntilSigtermThenExitsCleanly) {
  Process server({"serve", "--port", "0"}, data_dir_);
  const std::string port = serving_port(server);
  ASSERT_FALSE(port.empty()) << server.err;

  const auto client = vesk::fakes::test_http_client(host::ConfigService({}, false));
  http::Request request;
  request.url = "http://127.0.0.1:" + port + "/no/such/path";
  const auto response = client->perform(request);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.body, R"({"detail":"Not Found"})");

  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait(kHangGuard), 0) << server.err;
}

// A request that never finishes cannot keep the server from stopping: after
// the grace it is cut and the process exits, or at once on a second signal.
TEST_F(CliTest, ServeStopsWithinTheGraceOrAtOnceOnASecondSignal) {
  struct Case {
    const char* name;
    const char* grace;
    bool second_signal;
    int status;
    const char* logged;
  };
  const Case cases[] = {
      {"grace passes", "1", false, 0, "Stopped after cutting 1 requests"},
      {"second signal", "600", true, 128 + SIGTERM, "Received SIGTERM again, stopping at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process server({"serve", "--port", "0"}, data_dir_, {std::string("VESK_SHUTDOWN_GRACE_SECONDS=") + c.grace});
    const std::string port = serving_port(server);
    ASSERT_FALSE(port.empty()) << server.err;
    // A body promised and never sent: the request stays in progress.
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string head = "POST /github/mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n";
    ASSERT_EQ(send(peer, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Once the server asks for the body it has the request in hand.
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
      pollfd ready{peer, POLLIN, 0};
      ASSERT_GT(poll(&ready, 1, static_cast<int>(kHangGuard.count())), 0) << "no answer to the head";
      char buffer[256];
      const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 100 Continue")) << answer;

    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    if (c.second_signal) {
      // Two signals sent before the first is taken would arrive as one.
      ASSERT_TRUE(server.read_until([&] { return server.err.find("finishing requests") != std::string::npos; },
                                    kHangGuard))
          << server.err;
      ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    }
    // Many times the grace of the first case, a small part of the second's.
    EXPECT_EQ(server.wait(kHangGuard), c.status) << server.err;
    EXPECT_NE(server.err.find(c.logged), std::string::npos) << server.err;
    close(peer);
  }
}

// Runs cut by a stopping server still have their sandboxes killed: the
// process waits for the clean-up of the work it cut before it exits.
TEST_F(CliTest, ServeKillsTheSandboxesOfTheRunsItCutsBeforeItExits) {
  constexpr int kRuns = 20;
  fakes::FakeE2B e2b("e2b-stop-key", "e2b.test");
  e2b.on_execute([&](const std::string&) {
    (void)e2b.server().block_until_released(kHangGuard);
    return fakes::FakeE2B::Run{};
  });
  Process server({"serve", "--port", "0"}, data_dir_,
                 {"VESK_SHUTDOWN_GRACE_SECONDS=1", "VESK_WHITELISTED_KEYS=stop-master", "E2B_API_KEY=e2b-stop-key",
                  "E2B_DOMAIN=e2b.test", "VESK_UPSTREAM_REMAP=" + e2b.remap_entries()});
  const std::string port = serving_port(server);
  ASSERT_FALSE(port.empty()) << server.err;
  std::vector<std::thread> callers;
  for (int i = 0; i < kRuns; ++i) {
    callers.emplace_back([&port] {
      const auto client = vesk::fakes::test_http_client(host::ConfigService({}, false));
      http::Request request;
      request.method = "POST";
      request.url = "http://127.0.0.1:" + port + "/connectors/code_interpreter/execute_code";
      request.headers.add("X-Api-Key", "stop-master");
      request.body = http::JsonBody{json::Object{{"code", "work()"}, {"timeout", 60}}};
      request.timeout = kHangGuard;
      try {
        (void)client->perform(request);
      } catch (const std::exception&) {
        // Cut off by the stop, as expected.
      }
    });
  }
  // Every run is at E2B.
  ASSERT_TRUE(e2b.server().wait_for_requests([](const fakes::RecordedRequest& r) { return r.path == "/execute"; },
                                             kRuns, kHangGuard))
      << server.err;
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait(kHangGuard), 0) << server.err;
  // The fake plays one sandbox for all runs: every run's kill is counted as sent.
  int kills = 0;
  for (const auto& seen : e2b.server().requests()) kills += seen.method == "DELETE" ? 1 : 0;
  EXPECT_EQ(kills, kRuns) << server.err;
  e2b.server().release();
  for (auto& caller : callers) caller.join();
}

// A worker asked to stop finishes its tasks first; asked again, it cuts them
// and is gone while the outside call its task waits for is still unanswered.
TEST_F(CliTest, WorkerStopsAtOnceOnASecondSignalWhileATaskRuns) {
  const char* redis = std::getenv("VESK_TEST_REDIS_URL");
  if (redis == nullptr) GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
  fakes::FakeGithub github;
  github.add_token("gho_stop", "vesk-bot");
  github.seed_list("/repos/octo/slow/issues", json::Array{});
  // Unanswered until the worker is gone.
  github.hold_pages();
  const std::vector<std::string> shared{std::string("VESK_TASK_BROKER_URL=") + redis,
                                        std::string("VESK_REDIS_URL=") + redis, "GITHUB_API_KEY=gho_stop",
                                        "VESK_WHITELISTED_KEYS=stop-master", "VESK_UPSTREAM_REMAP=" + github.remap()};
  Process worker({"worker"}, data_dir_, shared);
  ASSERT_TRUE(worker.read_until([&] { return worker.err.find("started with") != std::string::npos; },
                                kHangGuard))
      << worker.err;
  Process server({"serve", "--port", "0"}, data_dir_, shared);
  const std::string port = serving_port(server);
  ASSERT_FALSE(port.empty()) << server.err;
  const auto client = vesk::fakes::test_http_client(host::ConfigService({}, false));
  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + port + "/connectors/github/search_issues";
  request.headers.add("X-Api-Key", "stop-master");
  request.body = http::JsonBody{json::Object{{"repositories", json::Array{"octo/slow"}}, {"waiting", false}}};
  const auto started = client->perform(request);
  ASSERT_EQ(started.status, 200) << started.body;
  // The worker is at the listing, which is held.
  ASSERT_TRUE(github.server().wait_for_requests(
      [](const fakes::RecordedRequest& r) { return r.path == "/repos/octo/slow/issues"; }, 1,
      kHangGuard))
      << worker.err;

  ASSERT_EQ(kill(worker.pid(), SIGTERM), 0);
  ASSERT_TRUE(worker.read_until([&] { return worker.err.find("Stopping the worker") != std::string::npos; },
                                kHangGuard))
      << worker.err;
  ASSERT_EQ(kill(worker.pid(), SIGTERM), 0);
  // The listing is held until after the worker is gone (and for the hang
  // guard at most by the fake): a worker that waited for its task would still
  // be there.
  EXPECT_EQ(worker.wait(kHangGuard), 128 + SIGTERM) << worker.err;
  EXPECT_NE(worker.err.find("cutting the tasks in progress"), std::string::npos) << worker.err;
  github.server().release();
  ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.wait(kHangGuard), 0) << server.err;
}

TEST_F(CliTest, WorkerWithABrokerRunsUntilSigterm) {
  const char* redis = std::getenv("VESK_TEST_REDIS_URL");
  if (redis == nullptr) GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
  Process worker({"worker"}, data_dir_, {std::string("VESK_TASK_BROKER_URL=") + redis});
  ASSERT_TRUE(worker.read_until([&] { return worker.err.find("started with") != std::string::npos; },
                                kHangGuard))
      << worker.err;
  ASSERT_EQ(kill(worker.pid(), SIGTERM), 0);
  EXPECT_EQ(worker.wait(kHangGuard), 0) << worker.err;
  EXPECT_NE(worker.err.find("stopped"), std::string::npos) << worker.err;
}

// A data directory whose credentials were stored under another key (the
// wrong one restored): the server refuses to start, naming the setting and
// never a key, rather than answering an error on every stored integration.
TEST_F(CliTest, ServeRefusesAnEncryptionKeyThatOpensNoStoredCredential) {
  {
    const auto database = host::store::Database::from_settings(
        host::ConfigService({{"VESK_DATA_DIR", data_dir_.string()}}, false));
    const host::crypto::EncryptionManager stored_under(host::crypto::random_bytes(32));
    const host::store::SqlIntegrationService store(*database, stored_under);
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = host::crypto::random_uuid();
    record.user_id = host::crypto::random_uuid();
    record.connector = "github";
    record.user_identifier = "octocat";
    record.auth_string = "token-of-octocat";
    (void)store.create_integration(record);
  }
  const std::string other_key = host::crypto::base64_encode(host::crypto::random_bytes(32));
  Process server({"serve", "--port", "0"}, data_dir_, {"VESK_ENCRYPTION_KEY=" + other_key});
  EXPECT_EQ(server.wait(kHangGuard), 1) << server.err;
  EXPECT_NE(server.err.find("error: VESK_ENCRYPTION_KEY"), std::string::npos) << server.err;
  EXPECT_EQ(server.err.find(other_key), std::string::npos) << "the key reached the message";
}

}  // namespace
}  // namespace vesk::server
