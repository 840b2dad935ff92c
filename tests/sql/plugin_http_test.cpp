#include "database_fixture.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/config_service.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/store/database.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "sql_server_fixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vesk::sql {
namespace {

using testing::Caller;
using testing::kMariaDb;
using testing::kPostgres;
using testing::SqlServer;
using testing::TestDatabase;

SqlServer& server() { return SqlServer::instance(); }

json::Value body_of(const http::Response& response) {
  try {
    return response.json();
  } catch (const json::ParseError&) {
    ADD_FAILURE() << "not JSON: " << response.body;
    return nullptr;
  }
}

json::Value store(const Caller& caller, json::Value configuration) {
  return body_of(server().call("POST", "/integrations", caller,
                               json::Object{{"auth_type", "custom"}, {"configuration", std::move(configuration)}}));
}

http::Response query(const Caller& caller, const std::string& sql, json::Object variables = {},
                     const http::Headers& headers = {}) {
  json::Object body{{"query", sql}};
  if (!variables.empty()) body["variables"] = std::move(variables);
  return server().call("POST", "/query", caller, json::Value(std::move(body)), headers);
}

// The data of a successful answer.
json::Value data_of(const http::Response& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  const json::Value body = body_of(response);
  return body.is_object() && body.as_object().contains("data") ? body.at("data") : json::Value(nullptr);
}

class SqlPluginHttpTest : public ::testing::TestWithParam<TestDatabase> {
 protected:
  void SetUp() override {
    url_ = GetParam().url();
    if (url_.empty()) GTEST_SKIP() << GetParam().env << " is not set";
    caller_ = server().new_caller();
    ASSERT_EQ(store(caller_, json::Object{{"url", url_}}).at("data").at("success"), true);
    table_ = std::string("sql_http_test_") + GetParam().name;
    (void)query(caller_, "DROP TABLE IF EXISTS " + table_);
    ASSERT_EQ(query(caller_, "CREATE TABLE " + table_ + " (id INT PRIMARY KEY, " + GetParam().quote("userId") +
                                 " INT, name VARCHAR(100))")
                  .status,
              200);
  }
  void TearDown() override {
    if (!url_.empty()) (void)query(caller_, "DROP TABLE IF EXISTS " + table_);
  }

  // The configuration hash of the test server's URL.
  std::string url_hash() const {
    const std::string rest = url_.substr(url_.find("@") + 1);  // 127.0.0.1:PORT/vesk_test
    const std::string host_port = rest.substr(0, rest.find('/'));
    return std::string(GetParam().postgres ? "postgresql" : "mysql") + ":" + host_port + ":vesk:vesk_test";
  }

  std::string url_;
  std::string table_;
  Caller caller_;
};

TEST_P(SqlPluginHttpTest, StoresConnectionsInBothFormsAndRefusesDuplicates) {
  const Caller caller = server().new_caller();
  const json::Value first = store(caller, json::Object{{"url", url_}});
  EXPECT_EQ(first.at("data").at("result").at("configuration_name"), json::Value(url_hash())) << json::dump(first);
  EXPECT_TRUE(first.at("data").at("result").at("configuration_id").is_string());

  // The same database in the field form, under a driver name of its own.
  const std::string rest = url_.substr(url_.find('@') + 1);
  const std::string port = rest.substr(rest.find(':') + 1, rest.find('/') - rest.find(':') - 1);
  const std::string driver = GetParam().postgres ? "postgresql+psycopg2" : "mysql+pymysql";
  const json::Value fields = store(caller, json::Object{{"host", "127.0.0.1"},
                                                        {"port", std::stoi(port)},
                                                        {"database", "vesk_test"},
                                                        {"username", "vesk"},
                                                        {"password", GetParam().postgres ? "" : "vesk"},
                                                        {"driver", driver}});
  EXPECT_EQ(json::dump(fields.at("data").at("result").at("configuration_name")),
            "\"" + driver + ":127.0.0.1:" + port + ":vesk:vesk_test\"")
      << json::dump(fields);

  const auto duplicate = server().call("POST", "/integrations", caller,
                                       json::Object{{"auth_type", "custom"}, {"configuration", {{"url", url_}}}});
  EXPECT_EQ(duplicate.status, 409);
  EXPECT_EQ(body_of(duplicate).at("detail"),
            json::Value("Integration conflict: Account " + url_hash() +
                        " is already exists on sql integration. To reintegrate, please remove old integration first."));

  // A duplicate is refused before the database is contacted: this one could
  // not even connect.
  ASSERT_EQ(store(caller, json::Object{{"url", url_}, {"identifier", "main"}}).at("data").at("success"), true);
  const auto unreachable = server().call(
      "POST", "/integrations", caller,
      json::Object{{"auth_type", "custom"},
                   {"configuration", {{"url", GetParam().unreachable_url()}, {"identifier", "main"}}}});
  EXPECT_EQ(unreachable.status, 409) << unreachable.body;
}

// A stored connection whose credential this server's key does not open (it
// was stored under another key) is replaced by linking the same database
// again, as every plugin's records are, and the connection then serves.
TEST_P(SqlPluginHttpTest, LinkingAgainReplacesAConnectionStoredUnderAnotherKey) {
  const Caller caller = server().new_caller();
  const json::Value first = store(caller, json::Object{{"url", url_}});
  const std::string id(first.at("data").at("result").at("configuration_id").as_string());
  {
    const auto database = host::store::Database::from_settings(host::ConfigService(
        {{"VESK_DATA_DIR", server().services().config().get_string("VESK_DATA_DIR")}}, false));
    const host::crypto::EncryptionManager other_key(host::crypto::random_bytes(32));
    ASSERT_EQ(database->execute("UPDATE third_party_integrations SET auth_string = :a WHERE id = :id",
                                {other_key.encrypt(url_), id}),
              1);
  }
  const auto unreadable = query(caller, "SELECT 1 AS one");
  EXPECT_EQ(unreadable.status, 500) << unreadable.body;
  EXPECT_NE(unreadable.body.find("VESK_ENCRYPTION_KEY"), std::string::npos) << unreadable.body;

  const json::Value again = store(caller, json::Object{{"url", url_}});
  ASSERT_EQ(again.at("data").at("success"), true) << json::dump(again);
  EXPECT_EQ(again.at("data").at("result").at("configuration_name"), json::Value(url_hash()));
  EXPECT_NE(again.at("data").at("result").at("configuration_id"), json::Value(id));
  EXPECT_EQ(json::dump(data_of(query(caller, "SELECT 1 AS one"))), R"([{"one":1}])");
}

TEST_P(SqlPluginHttpTest, RowsCountsAndBoundVariablesOverHttp) {
  EXPECT_EQ(json::dump(data_of(query(caller_, "INSERT INTO " + table_ + " VALUES (1, 10, 'a'), (2, 20, 'b')"))),
            R"({"affected_rows":2})");
  EXPECT_EQ(json::dump(data_of(query(caller_, "SELECT id, " + GetParam().quote("userId") + ", name FROM " + table_ +
                                                  " ORDER BY id"))),
            R"([{"id":1,"userId":10,"name":"a"},{"id":2,"userId":20,"name":"b"}])");
  EXPECT_EQ(json::dump(data_of(query(caller_, "SELECT * FROM " + table_ + " WHERE id > 5"))), "[]");

  EXPECT_EQ(json::dump(data_of(query(caller_, "UPDATE " + table_ + " SET name = :name WHERE id = :id",
                                     {{"name", "x'; DELETE FROM " + table_ + "; --"}, {"id", 2}}))),
            R"({"affected_rows":1})");
  EXPECT_EQ(json::dump(data_of(query(caller_, "SELECT name FROM " + table_ + " ORDER BY id"))),
            R"([{"name":"a"},{"name":"x'; DELETE FROM )" + table_ + R"(; --"}])");

  const auto rejected = query(caller_, "SELECT * FROM sql_http_no_such_table");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(body_of(rejected).at("detail").as_string().find("Database error: "), 0u) << rejected.body;

  const auto empty = query(caller_, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(body_of(empty).at("detail"), json::Value("Database URL and query must be provided"));
}

TEST_P(SqlPluginHttpTest, UnreachableDatabaseAnswers502) {
  // Stored while the database was up; it has gone since.
  host::store::ThirdPartyIntegrationAuth record;
  const Caller caller = server().new_caller();
  const auto client = server().services().client_aware_service().get_client_by_api_key(caller.api_key);
  ASSERT_TRUE(client);
  record.client_id = client->id;
  record.user_id = server().services().verify_token_service().verify_token_and_get_user_id(caller.api_key, caller.token);
  record.connector = "sql";
  record.user_identifier = "gone";
  record.auth_string = GetParam().unreachable_url();
  (void)server().services().integrations().create_integration(record);

  const auto response = query(caller, "SELECT 1");
  EXPECT_EQ(response.status, 502);
  EXPECT_EQ(body_of(response).at("detail").as_string().find("Database error: "), 0u) << response.body;
}

TEST_P(SqlPluginHttpTest, ReadingAStoredConnectionMasksThePassword) {
  const Caller reader = server().new_caller(true);
  const json::Value stored = store(reader, json::Object{{"url", url_}, {"identifier", "db"},
                                                        {"extra_config", {{"ignored", true}}}});
  ASSERT_EQ(stored.at("data").at("success"), true) << json::dump(stored);
  const json::Value record = data_of(server().call("GET", "/integrations/db", reader));
  const std::string auth_string(record.at("auth_string").as_string());
  EXPECT_EQ(record.at("user_identifier"), "db");
  if (GetParam().postgres) {
    // Stored as encoded (an empty password gets its ":"); nothing to hide.
    EXPECT_EQ(auth_string, "postgresql://vesk:@" + url_.substr(url_.find('@') + 1));
  } else {
    EXPECT_EQ(auth_string.find("vesk:***@127.0.0.1:"), std::string("mysql://").size()) << auth_string;
  }

  // Everyone else may use the connection but not read it.
  EXPECT_EQ(data_of(server().call("GET", "/integrations/" + url_hash(), caller_)),
            json::parse(R"({"success":false,"error":"Client is not authorized to get integrations"})"));
}

// A POST of /query sent over a socket of its own, which the test can close
// while the statement runs.
class HangingUpCaller {
 public:
  HangingUpCaller(const Caller& caller, const std::string& sql) {
    const std::string base = server().url("");
    const auto colon = base.rfind(':');
    const int port = std::stoi(base.substr(colon + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "cannot connect";
    const std::string body = json::dump(json::Object{{"query", sql}});
    const std::string request = "POST /connectors/sql/query HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " +
                                caller.api_key + "\r\nAuthorization: Bearer " + caller.token +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~HangingUpCaller() { hang_up(); }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST_P(SqlPluginHttpTest, StatementOfACallerThatHangsUpIsCancelled) {
  const std::string marker = "hang_up_marker";
  // Longer than the look for its end: only a cancel ends it in time.
  const std::string slow = GetParam().postgres ? "SELECT pg_sleep(120) AS " + marker : "SELECT SLEEP(120) AS " + marker;
  HangingUpCaller hanging(caller_, slow);
  ASSERT_TRUE(testing::statement_starts(GetParam(), url_, marker)) << "the statement never started";
  ASSERT_EQ(testing::running_statements(GetParam(), url_, marker), 1);
  hanging.hang_up();
  EXPECT_TRUE(testing::statement_ends(GetParam(), url_, marker));
}

TEST_P(SqlPluginHttpTest, UsersNeverSharePooledConnectionsAndRemovalClosesThem) {
  const std::string session = GetParam().postgres ? "SELECT pg_backend_pid() AS id" : "SELECT CONNECTION_ID() AS id";
  auto session_of = [&](const Caller& caller) { return json::dump(data_of(query(caller, session)).at(0).at("id")); };
  const std::string mine = session_of(caller_);
  EXPECT_EQ(session_of(caller_), mine) << "an idle pooled connection serves the next call";
  const Caller other = server().new_caller();
  ASSERT_EQ(store(other, json::Object{{"url", url_}}).at("data").at("success"), true);
  const std::string theirs = session_of(other);
  EXPECT_NE(theirs, mine);

  EXPECT_EQ(data_of(server().call("DELETE", "/integrations/" + url_hash(), other)), json::parse(R"({"success":true})"));
  const std::string open = GetParam().postgres
                               ? "SELECT count(*) AS n FROM pg_stat_activity WHERE pid = " + theirs
                               : "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = " + theirs;
  EXPECT_TRUE(vesk::testing::comes_true([&] { return data_of(query(caller_, open)).at(0).at("n") == json::Value(0); },
                                         vesk::testing::kHangGuard, std::chrono::milliseconds(20)))
      << "the removed connection's pool is closed";
}

INSTANTIATE_TEST_SUITE_P(Backends, SqlPluginHttpTest, ::testing::Values(kPostgres, kMariaDb), testing::database_name);

class SqlPluginPostgresHttpTest : public SqlPluginHttpTest {};

TEST_P(SqlPluginPostgresHttpTest, InsertReturningAnswersRows) {
  EXPECT_EQ(json::dump(data_of(query(caller_, "INSERT INTO " + table_ + " (id, name) VALUES (:id, :name) RETURNING id, " +
                                                  GetParam().quote("userId") + ", name",
                                     {{"id", 7}, {"name", "g"}}))),
            R"([{"id":7,"userId":null,"name":"g"}])");
}

TEST_P(SqlPluginPostgresHttpTest, IntegrationHeaderSelectsTheConnection) {
  const Caller caller = server().new_caller();
  for (const char* name : {"first", "second"}) {
    const json::Value stored = store(
        caller, json::Object{{"url", url_ + "?application_name=" + std::string(name)}, {"identifier", name}});
    ASSERT_EQ(stored.at("data").at("success"), true) << json::dump(stored);
  }
  const std::string which = "SELECT current_setting('application_name') AS app";
  auto app_of = [&](const http::Headers& headers) {
    return json::dump(data_of(query(caller, which, {}, headers)));
  };
  EXPECT_EQ(app_of({{"x-vesk-integration", "first"}}), R"([{"app":"first"}])");
  EXPECT_EQ(app_of({{"x-vesk-integration", "second"}}), R"([{"app":"second"}])");
  EXPECT_EQ(app_of({}), R"([{"app":"second"}])") << "the latest connection is the default";

  EXPECT_EQ(data_of(server().call("POST", "/integrations/first", caller)), json::parse(R"({"success":true})"));
  EXPECT_EQ(app_of({}), R"([{"app":"first"}])") << "a selected connection is the default";

  const auto unknown = query(caller, which, {}, {{"x-vesk-integration", "third"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body_of(unknown).at("detail"),
            json::Value("Integration does not exist: No third account found on sql. Please integrate first."));
}

INSTANTIATE_TEST_SUITE_P(Backends, SqlPluginPostgresHttpTest, ::testing::Values(kPostgres), testing::database_name);

// Cases that need no database.
TEST(SqlPluginHttpRefusalTest, BadConfigurationsStoreNothing) {
  const Caller caller = server().new_caller();
  struct Case {
    const char* rule;
    const char* body;
    int status;
    const char* detail;  // contained in the answer
  };
  const Case kCases[] = {
      {"URL without protocol", R"({"auth_type": "custom", "configuration": {"url": "127.0.0.1:5432/db"}})", 422,
       "Value error, Database URL must include a protocol (e.g., postgresql://)"},
      {"fields missing", R"({"auth_type": "custom", "configuration": {"host": "h", "driver": "postgresql"}})", 422,
       "Value error, When 'url' is not provided, the following fields are required: port, database, username, "
       "password"},
      {"unreachable database", R"({"auth_type": "custom", "configuration": {"url": "postgresql://u:p@127.0.0.1:1/db"}})",
       400, "Database connection failed. This could be due to invalid credentials"},
      {"database type not supported", R"({"auth_type": "custom", "configuration": {"url": "sqlite://h/app.db"}})", 400,
       "Invalid database configuration: unsupported database type 'sqlite'"},
      {"Unix socket", R"({"auth_type": "custom", "configuration": {"url": "postgresql://u@h/db?host=/run/postgresql"}})",
       400, "Invalid database configuration: Unix-socket hosts are not allowed"},
      {"OAuth 2.0", R"({"auth_type": "oauth2", "callback_url": "https://app.example/done"})", 400,
       "OAuth2 authorization not supported by this plugin. Provide a custom configuration instead."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    const auto response = server().call("POST", "/integrations", caller, json::parse(c.body));
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_NE(response.body.find(c.detail), std::string::npos) << response.body;
  }
  EXPECT_EQ(data_of(server().call("GET", "/integration-exists", caller)),
            json::parse(R"({"has_integration":false})"));
}

TEST(SqlPluginHttpRefusalTest, MasterKeyAndMissingConnections) {
  const Caller caller = server().new_caller();
  const auto master = query(caller, "SELECT 1", {}, {{"X-Api-Key", testing::kMasterKey}});
  EXPECT_EQ(master.status, 401);
  EXPECT_EQ(body_of(master).at("detail"),
            json::Value("Master key not allowed for this module. Please use a valid client key.It usually starts "
                        "with `vsk_`."));

  const auto none = query(caller, "");
  EXPECT_EQ(none.status, 404) << "the connection is resolved before the statement is looked at";
  EXPECT_EQ(body_of(none).at("detail"),
            json::Value("Integration does not exist: No DEFAULT account found on sql. Please integrate first."));

  for (const char* method : {"POST", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(data_of(server().call(method, "/integrations/nothing", caller)),
              json::parse(R"({"success":false,"error":"Integration does not exist: No nothing account found on sql. )"
                          R"(Please integrate first."})"));
  }
}

TEST(SqlPluginHttpRefusalTest, AuthSchemaOffersTheConfigurationForm) {
  const json::Value schema = data_of(server().call("GET", "/auth-schema", server().new_caller()));
  const json::Value& scheme = schema.at("supported_auth_types").at(0);
  EXPECT_EQ(scheme.at("type"), "custom");
  EXPECT_EQ(scheme.at("config").at("title"), "SqlConfig");
  EXPECT_TRUE(scheme.at("config").at("properties").as_object().contains("extra_config"));
}

}  // namespace
}  // namespace vesk::sql
