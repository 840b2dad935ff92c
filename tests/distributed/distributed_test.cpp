// The distributed setup as an operator runs it: two servers and one worker,
// each a process of its own, sharing one PostgreSQL (a database made for this
// run, named by a URL without a query string), one Redis and the keys. Nothing
// passes between them but what the shared store and cache carry.
//
// Server A is the product's own executable. Server B and the worker are the
// same program with one test plugin added (relay_server/), whose route queues
// a task: no product route queues one yet.

#include "fakes/comes_true.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/test_http_client.hpp"
#include "host/config_service.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/random.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "server/executable_process.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {
namespace {

using server::testing::Process;
using namespace std::chrono_literals;

constexpr const char* kApiUrl = "https://connectors.example.test";
constexpr const char* kCallbackUrl = "https://app.example.test/linked?from=cluster";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string lower_token(std::size_t bytes) {
  std::string token = host::crypto::random_token(bytes);
  std::transform(token.begin(), token.end(), token.begin(),
                 [](unsigned char c) { return std::isalnum(c) ? char(std::tolower(c)) : 'x'; });
  return token;
}

// One statement on the test PostgreSQL as its administrator.
void admin_sql(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  PGresult* result = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  const std::string error = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (!ok) throw std::runtime_error("test PostgreSQL refused " + sql + ": " + error);
}

// A process of the cluster with its own data directory and log file.
class Member {
 public:
  Member(const std::string& name, const std::string& binary, const std::vector<std::string>& args,
         const std::vector<std::string>& settings) {
    std::string pattern = (std::filesystem::temp_directory_path() / ("vesk-cluster-" + name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    log_ = directory_ / "output.log";
    process_ = std::make_unique<Process>(binary, args, directory_, settings, log_);
  }
  ~Member() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  [[nodiscard]] std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits until the output holds `text`, then answers the output.
  std::optional<std::string> wait_for(const std::string& text, std::chrono::milliseconds timeout = vesk::testing::kHangGuard) const {
    std::string now;
    if (!comes_true([&] { return (now = output()).find(text) != std::string::npos; }, timeout, 20ms)) {
      return std::nullopt;
    }
    return now;
  }

  [[nodiscard]] Process& process() { return *process_; }
  [[nodiscard]] pid_t pid() const { return process_->pid(); }

 private:
  std::filesystem::path directory_;
  std::filesystem::path log_;
  std::unique_ptr<Process> process_;
};

struct Credentials {
  std::string api_key;
  std::string token;
};

class DistributedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto database = env("VESK_TEST_DATABASE_URL");
    const auto redis = env("VESK_TEST_REDIS_URL");
    if (!database || !redis) GTEST_SKIP() << "VESK_TEST_DATABASE_URL or VESK_TEST_REDIS_URL is not set";
    admin_url_ = *database;

    // A database of this run's own, named by a URL in the operator's form:
    // no query string.
    PGconn* probe = PQconnectdb(admin_url_.c_str());
    ASSERT_EQ(PQstatus(probe), CONNECTION_OK) << PQerrorMessage(probe);
    const std::string authority = std::string(PQuser(probe)) + "@" + PQhost(probe) + ":" + PQport(probe);
    PQfinish(probe);
    store_database_ = "vesk_cluster_" + lower_token(8);
    admin_sql(admin_url_, "CREATE DATABASE " + store_database_);
    store_url_ = "postgresql://" + authority + "/" + store_database_;
    // The users' own database, reached through the sql plugin.
    user_database_url_ = "postgresql://" + authority + "/vesk_test";
    table_ = "cluster_acks_" + lower_token(6);

    // Redis databases no other test uses (so no other worker takes our
    // tasks): one for the cache, one for the broker, as the README shows.
    const std::string redis_server = redis->substr(0, redis->rfind('/'));

    settings_ = {
        "VESK_DATABASE_URL=" + store_url_,
        "VESK_REDIS_URL=" + redis_server + "/13",
        "VESK_TASK_BROKER_URL=" + redis_server + "/14",
        "VESK_ENCRYPTION_KEY=" + host::crypto::base64_encode(host::crypto::random_bytes(32)),
        "VESK_TOKEN_SIGNING_KEY=" + host::crypto::base64_encode(host::crypto::random_bytes(32)),
        "VESK_API_URL=" + std::string(kApiUrl),
        "VESK_UPSTREAM_REMAP=" + google_.remap(),
        "GOOGLE_CLIENT_ID=" + google_.client_id(),
        "GOOGLE_CLIENT_SECRET=" + google_.client_secret(),
        "GOOGLE_TOKEN_URI=https://oauth2.googleapis.com/token",
        "REVEZU_API_KEY=",
        "VESK_WHITELISTED_KEYS=",
        "VESK_WORKER_CONCURRENCY=2",
        "VESK_TASK_RESULT_TIMEOUT=30",
        "VESK_LOG_LEVEL=info",
    };
    google_.add_account({.email = "ada@example.com", .name = "Ada Lovelace"});
    google_.add_account({.email = "grace@example.com", .name = "Grace Hopper"});
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    worker_.reset();
    if (!store_database_.empty()) {
      try {
        admin_sql(user_database_url_, "DROP TABLE IF EXISTS " + table_);
        admin_sql(admin_url_, "DROP DATABASE IF EXISTS " + store_database_ + " WITH (FORCE)");
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }

  // Runs `vesk-connectors admin …` against the shared store; its one line.
  std::string admin(const std::vector<std::string>& args) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-cluster-admin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::vector<std::string> full{"admin"};
    full.insert(full.end(), args.begin(), args.end());
    Process process(VESK_CONNECTORS_BINARY, full, pattern, settings_);
    const auto status = process.wait(vesk::testing::kHangGuard);
    std::filesystem::remove_all(pattern);
    EXPECT_EQ(status, 0) << process.err;
    return process.out.substr(0, process.out.find('\n'));
  }

  // Starts `serve` on a free port; the port it serves on.
  int serve(std::unique_ptr<Member>& member, const std::string& name, const std::string& binary) {
    member = std::make_unique<Member>(name, binary, std::vector<std::string>{"serve", "--port", "0"}, settings_);
    const std::string serving = "Serving on http://127.0.0.1:";
    const auto output = member->wait_for(serving);
    if (!output) {
      ADD_FAILURE() << name << " did not start: " << member->output();
      return 0;
    }
    const auto at = output->find(serving) + serving.size();
    return std::stoi(output->substr(at, output->find_first_not_of("0123456789", at) - at));
  }

  // A browser for which connectors.example.test is the server on `port`.
  std::shared_ptr<http::Client> browser(int port) {
    return vesk::fakes::test_http_client(host::ConfigService(
        {{"VESK_UPSTREAM_REMAP",
          google_.remap() + ",connectors.example.test=http://127.0.0.1:" + std::to_string(port)}},
        false));
  }

  static http::Response call(http::Client& client, const std::string& method, const std::string& path,
                             const Credentials& caller, std::optional<json::Value> body = std::nullopt) {
    http::Request request;
    request.method = method;
    request.url = std::string(kApiUrl) + path;
    request.timeout = vesk::testing::kHangGuard;
    if (!caller.api_key.empty()) request.headers.add("X-Api-Key", caller.api_key);
    if (!caller.token.empty()) request.headers.add("Authorization", "Bearer " + caller.token);
    if (body) request.body = http::JsonBody{std::move(*body)};
    return client.perform(request);
  }

  static json::Value data_of(const http::Response& response) {
    EXPECT_EQ(response.status, 200) << response.body;
    if (response.status != 200) return nullptr;
    return response.json().at("data");
  }

  // Starts linking a Google account on the server behind `on` and lets
  // `email` consent at the fake: where Google sends the browser back to.
  std::string consent(http::Client& on, const Credentials& caller, const std::string& email) {
    google_.set_consenting_account(email);
    const json::Value started = data_of(call(on, "POST", "/connectors/google/integrations", caller,
                                             json::Object{{"callback_url", kCallbackUrl}}));
    if (!started.is_object()) return "";
    const auto at_google = on.perform(http::Request{.url = std::string(started.at("url").as_string())});
    EXPECT_EQ(at_google.status, 302) << at_google.body;
    return at_google.header("Location").value_or("");
  }

  json::Value store_sql_connection(http::Client& on, const Credentials& caller, const std::string& identifier) {
    return data_of(call(on, "POST", "/connectors/sql/integrations", caller,
                        json::Object{{"auth_type", "custom"},
                                     {"configuration", {{"url", user_database_url_}, {"identifier", identifier}}}}));
  }

  http::Response sql(http::Client& on, const Credentials& caller, const std::string& statement) {
    return call(on, "POST", "/connectors/sql/query", caller, json::Object{{"query", statement}});
  }

  fakes::FakeGoogle google_;
  std::string admin_url_;
  std::string store_database_;
  std::string store_url_;
  std::string user_database_url_;
  std::string table_;
  std::vector<std::string> settings_;
  std::unique_ptr<Member> a_;
  std::unique_ptr<Member> b_;
  std::unique_ptr<Member> worker_;
};

TEST_F(DistributedTest, TwoServersAndAWorkerShareOneStoreAndOneCache) {
  const int port_a = serve(a_, "a", VESK_CONNECTORS_BINARY);
  const int port_b = serve(b_, "b", VESK_RELAY_BINARY);
  worker_ = std::make_unique<Member>("worker", VESK_RELAY_BINARY, std::vector<std::string>{"worker"}, settings_);
  ASSERT_TRUE(port_a && port_b);
  ASSERT_TRUE(worker_->wait_for("started with")) << worker_->output();
  const auto at_a = browser(port_a);
  const auto at_b = browser(port_b);

  // Made with admin against the shared store: good on both servers, and a
  // token that is not the one made is good on neither.
  const Credentials caller{admin({"create-client", "cluster"}), ""};
  const std::string user_id = admin({"create-user", "cluster-user", "--email", "cluster@example.com"});
  const Credentials user{caller.api_key, admin({"create-token", user_id, "--ttl", "3600"})};
  ASSERT_FALSE(user.token.empty());
  Credentials forged = user;
  forged.token[forged.token.size() / 2] = forged.token[forged.token.size() / 2] == 'A' ? 'B' : 'A';
  for (const auto& server : {at_a, at_b}) {
    EXPECT_EQ(json::dump(data_of(call(*server, "GET", "/connectors/google/integration-exists", user))),
              R"({"has_integration":false})");
    EXPECT_EQ(call(*server, "GET", "/connectors/google/integration-exists", forged).status, 401);
    EXPECT_EQ(call(*server, "GET", "/connectors/google/integration-exists", {"no-such-key", user.token}).status, 401);
  }

  {
    SCOPED_TRACE("OAuth link started on A, completed on B, used through A");
    const std::string back_from_google = consent(*at_a, user, "ada@example.com");
    ASSERT_TRUE(back_from_google.starts_with(std::string(kApiUrl) + "/connectors/google/success-authorize-callback?"))
        << back_from_google;
    const auto completed = at_b->perform(http::Request{.url = back_from_google});
    EXPECT_EQ(completed.status, 307) << completed.body;
    EXPECT_EQ(completed.header("Location").value_or(""),
              std::string(kCallbackUrl) + "&user_identifier=ada%40example.com");
    EXPECT_EQ(data_of(call(*at_a, "POST", "/connectors/google/userinfo", user, json::Object{})).at("email"),
              json::Value("ada@example.com"));
  }

  {
    SCOPED_TRACE("SQL connection stored through A, used through B");
    ASSERT_EQ(store_sql_connection(*at_a, user, "shared").at("success"), json::Value(true));
    ASSERT_EQ(sql(*at_b, user, "CREATE TABLE " + table_ + " (id INT PRIMARY KEY)").status, 200);
    EXPECT_EQ(json::dump(data_of(sql(*at_a, user, "SELECT count(*) AS n FROM " + table_))), R"([{"n":0}])");
  }

  // A task queued by B runs on the worker, not on B.
  const auto relay = [&](const std::string& text) {
    const json::Value answer =
        data_of(call(*at_b, "GET", "/connectors/relay/run?text=" + text, user));
    if (!answer.is_object()) return;
    EXPECT_EQ(answer.at("result").at("text"), json::Value(text));
    EXPECT_EQ(answer.at("result").at("pid"), json::Value(static_cast<std::int64_t>(worker_->pid())));
    EXPECT_EQ(answer.at("server_pid"), json::Value(static_cast<std::int64_t>(b_->pid())));
  };
  relay("before");

  {
    SCOPED_TRACE("kill -9 of A in the middle of writes");
    // A link started on A whose browser comes back only after A is gone.
    const std::string back_from_google = consent(*at_a, user, "grace@example.com");
    ASSERT_FALSE(back_from_google.empty());

    // Writes through A, one after another: rows of the users' database and
    // stored connections. Each one A acknowledged is recorded.
    std::mutex mutex;
    std::vector<int> acknowledged_rows;
    std::vector<std::string> acknowledged_connections;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; i < 5000 && !stop; ++i) {
        try {
          if (i % 5 == 4) {
            const std::string identifier = "conn-" + std::to_string(i);
            const auto stored = call(*at_a, "POST", "/connectors/sql/integrations", user,
                                     json::Object{{"auth_type", "custom"},
                                                  {"configuration",
                                                   {{"url", user_database_url_}, {"identifier", identifier}}}});
            if (stored.status != 200) break;
            const std::lock_guard lock(mutex);
            acknowledged_connections.push_back(identifier);
          } else {
            const auto inserted = sql(*at_a, user, "INSERT INTO " + table_ + " VALUES (" + std::to_string(i) + ")");
            if (inserted.status != 200) break;
            const std::lock_guard lock(mutex);
            acknowledged_rows.push_back(i);
          }
        } catch (const std::exception&) {
          break;  // A is gone
        }
      }
    });
    EXPECT_TRUE(comes_true(
        [&] {
          const std::lock_guard lock(mutex);
          return acknowledged_rows.size() >= 40 && acknowledged_connections.size() >= 5;
        },
        vesk::testing::kHangGuard))
        << "the writes through A were not acknowledged";
    ASSERT_EQ(::kill(a_->pid(), SIGKILL), 0);
    EXPECT_EQ(a_->process().wait(vesk::testing::kHangGuard), 128 + SIGKILL);
    stop = true;
    writer.join();
    ASSERT_GE(acknowledged_rows.size(), 40u);
    ASSERT_GE(acknowledged_connections.size(), 5u);

    // Through B: every acknowledged row and connection is there.
    const json::Value rows = data_of(sql(*at_b, user, "SELECT id FROM " + table_));
    std::set<int> present;
    if (rows.is_array()) {
      for (const auto& row : rows.as_array()) present.insert(static_cast<int>(row.at("id").as_int64()));
    }
    for (const int id : acknowledged_rows) EXPECT_TRUE(present.contains(id)) << "row " << id << " was lost";
    for (const auto& identifier : acknowledged_connections) {
      EXPECT_EQ(call(*at_b, "POST", "/connectors/sql/integrations/" + identifier, user).status, 200)
          << "connection " << identifier << " was lost";
    }

    // The link started on A completes on B: its state was in the shared cache.
    const auto completed = at_b->perform(http::Request{.url = back_from_google});
    EXPECT_EQ(completed.status, 307) << completed.body;
    EXPECT_EQ(completed.header("Location").value_or(""),
              std::string(kCallbackUrl) + "&user_identifier=grace%40example.com");
    EXPECT_EQ(call(*at_b, "POST", "/connectors/google/integrations/grace@example.com", user).status, 200);
    EXPECT_EQ(data_of(call(*at_b, "POST", "/connectors/google/userinfo", user, json::Object{})).at("email"),
              json::Value("grace@example.com"));
    // The admin's token and the worker serve on.
    EXPECT_EQ(json::dump(data_of(call(*at_b, "GET", "/connectors/google/integration-exists", user))),
              R"({"has_integration":true})");
    relay("after");
  }
}

}  // namespace
}  // namespace vesk::testing
