#include "database_fixture.hpp"
#include "host/errors.hpp"
#include "sql/requests/sql_config.hpp"
#include "sql/services/connection_test.hpp"
#include "sql/services/query.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vesk::sql::services {
namespace {

using testing::kMariaDb;
using testing::kPostgres;
using testing::TestDatabase;

class QuerySqlTest : public ::testing::TestWithParam<TestDatabase> {
 protected:
  void SetUp() override {
    url_ = GetParam().url();
    if (url_.empty()) GTEST_SKIP() << GetParam().env << " is not set";
    table_ = "sql_query_test";
    run("DROP TABLE IF EXISTS " + table_);
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, " + q("userId") + " INT, user_id INT, name VARCHAR(200))");
  }
  void TearDown() override {
    if (!url_.empty()) run("DROP TABLE IF EXISTS " + table_);
  }

  json::Value run(const std::string& query, const json::Object& variables = {}) {
    return query_sql(url_, query, &variables, settings_);
  }
  // The error status and message of a failing call.
  std::pair<int, std::string> failure(const std::string& url, const std::string& query,
                                      const json::Object& variables = {}) {
    try {
      (void)query_sql(url, query, &variables, settings_);
    } catch (const host::VeskException& e) {
      return {e.status_code(), e.what()};
    }
    return {0, "succeeded"};
  }
  std::string q(const std::string& name) const { return GetParam().quote(name); }
  bool postgres() const { return GetParam().postgres; }

  std::string url_;
  std::string table_;
  SqlSettings settings_;
};

TEST_P(QuerySqlTest, RowsKeepColumnLabelsAndDatabaseOrder) {
  run("INSERT INTO " + table_ + " VALUES (2, 20, 200, 'b'), (1, 10, 100, 'a')");
  EXPECT_EQ(json::dump(run("SELECT name, " + q("userId") + ", user_id, id FROM " + table_ + " ORDER BY id DESC")),
            R"([{"name":"b","userId":20,"user_id":200,"id":2},{"name":"a","userId":10,"user_id":100,"id":1}])");
  EXPECT_EQ(json::dump(run("SELECT * FROM " + table_ + " WHERE id = 99")), "[]");
}

TEST_P(QuerySqlTest, ChangesAnswerTheCountAndAreCommitted) {
  EXPECT_EQ(json::dump(run("INSERT INTO " + table_ + " (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')")),
            R"({"affected_rows":3})");
  EXPECT_EQ(json::dump(run("UPDATE " + table_ + " SET name = :name WHERE id >= :from", {{"name", "z"}, {"from", 2}})),
            R"({"affected_rows":2})");
  EXPECT_EQ(json::dump(run("SELECT id, name FROM " + table_ + " ORDER BY id")),
            R"([{"id":1,"name":"a"},{"id":2,"name":"z"},{"id":3,"name":"z"}])");
}

TEST_P(QuerySqlTest, FailedStatementLeavesNothingBehind) {
  const auto [status, message] = failure(url_, "INSERT INTO " + table_ + " (id, name) VALUES (1, 'a'), (1, 'b')");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(message.rfind("Database error: ", 0), 0u) << message;
  EXPECT_EQ(json::dump(run("SELECT COUNT(*) AS n FROM " + table_)), R"([{"n":0}])");
}

TEST_P(QuerySqlTest, BoundValuesNeverBecomeSql) {
  const std::string hostile = "x'); DROP TABLE " + table_ + "; --";
  EXPECT_EQ(json::dump(run("INSERT INTO " + table_ + " (id, name) VALUES (:id, :name)", {{"id", 1}, {"name", hostile}})),
            R"({"affected_rows":1})");
  const json::Value rows = run("SELECT name FROM " + table_ + " WHERE name = :name", {{"name", hostile}});
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(rows.as_array()[0].at("name").as_string(), hostile);
  EXPECT_EQ(json::dump(run("SELECT * FROM " + table_ + " WHERE name = :name", {{"name", "' OR '1'='1"}})), "[]");
}

TEST_P(QuerySqlTest, VariablesOfEveryJsonKind) {
  const std::string query =
      postgres() ? "SELECT CAST(:i AS BIGINT) AS i, CAST(:f AS FLOAT8) AS f, CAST(:b AS BOOLEAN) AS b, "
                   "CAST(:s AS TEXT) AS s, CAST(:n AS TEXT) AS n, CAST(:j AS JSONB) AS j"
                 : "SELECT :i AS i, :f AS f, :b AS b, :s AS s, :n AS n, :j AS j";
  const json::Value row = run(query, {{"i", -7}, {"f", 0.1}, {"b", true}, {"s", "it's"}, {"n", nullptr},
                                      {"j", json::Object{{"a", 1}}}})
                              .as_array()
                              .at(0);
  EXPECT_EQ(json::dump(row), postgres() ? R"({"i":-7,"f":0.1,"b":true,"s":"it's","n":null,"j":{"a":1}})"
                                        : R"({"i":-7,"f":"0.1","b":1,"s":"it's","n":null,"j":"{\"a\":1}"})");
}

TEST_P(QuerySqlTest, ValuesWithoutJsonFormKeepTheirMeaning) {
  const std::string query =
      postgres() ? "SELECT DATE '2024-02-03' AS d, TIMESTAMP '2024-02-03 04:05:06.5' AS ts, TIME '13:14:15' AS t, "
                   "CAST('12345678901234.123456789' AS NUMERIC) AS n, CAST('\\xdeadbeef' AS BYTEA) AS b"
                 : "SELECT DATE('2024-02-03') AS d, CAST('2024-02-03 04:05:06.5' AS DATETIME(1)) AS ts, "
                   "CAST('13:14:15' AS TIME) AS t, CAST('12345678901234.123456789' AS DECIMAL(30, 9)) AS n, "
                   "x'deadbeef' AS b";
  EXPECT_EQ(json::dump(run(query)),
            R"([{"d":"2024-02-03","ts":"2024-02-03T04:05:06.5","t":"13:14:15","n":"12345678901234.123456789","b":"3q2+7w=="}])");
}

TEST_P(QuerySqlTest, RejectedStatementNamesTheDatabaseErrorWithoutBoundValues) {
  const auto [status, message] =
      failure(url_, "SELECT * FROM sql_no_such_table WHERE secret = :secret", {{"secret", "hunter2"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(message.rfind("Database error: ", 0), 0u) << message;
  EXPECT_NE(message.find("sql_no_such_table"), std::string::npos) << message;
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
}

TEST_P(QuerySqlTest, UnreachableDatabaseIsABadGateway) {
  const auto [status, message] = failure(GetParam().unreachable_url(), "SELECT 1");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(message.rfind("Database error: ", 0), 0u) << message;
  EXPECT_EQ(message.find(":vesk@"), std::string::npos) << "the password must not be quoted: " << message;
}

// A server that takes the TCP connection but never says a word.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_P(QuerySqlTest, ConnectTimeLimit) {
  settings_.connect_timeout = std::chrono::seconds(2);  // libpq's smallest
  const SilentListener silent;
  const std::string url = std::string(postgres() ? "postgresql" : "mysql") + "://vesk:vesk@127.0.0.1:" +
                          std::to_string(silent.port()) + "/vesk_test";
  const auto [status, message] = failure(url, "SELECT 1");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(message.rfind("Database error: ", 0), 0u) << message;
}

TEST_P(QuerySqlTest, StatementTimeLimit) {
  settings_.statement_timeout = std::chrono::seconds(1);
  const std::string slow = postgres() ? "SELECT pg_sleep(30)" : "SELECT SLEEP(30)";
  const auto [status, message] = failure(url_, slow);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(message.rfind("Database error: ", 0), 0u) << message;
}

TEST_P(QuerySqlTest, MissingUrlOrQuery) {
  for (const auto& [url, query] : {std::pair<std::string, std::string>{"", "SELECT 1"}, {url_, ""}}) {
    EXPECT_EQ(failure(url, query), std::make_pair(400, std::string("Database URL and query must be provided")));
  }
}

TEST_P(QuerySqlTest, ConnectionTestBeforeStoring) {
  requests::SqlConfig good;
  good.url = url_;
  EXPECT_NO_THROW(test_connection(good, settings_));

  struct Case {
    std::string url;
    const char* message_start;
  };
  const Case kCases[] = {
      {GetParam().unreachable_url(), "Database connection failed. This could be due to invalid credentials"},
      {"sqlite://h/app.db", "Invalid database configuration: unsupported database type 'sqlite'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    requests::SqlConfig config;
    config.url = c.url;
    try {
      test_connection(config, settings_);
      ADD_FAILURE() << "accepted";
    } catch (const host::VeskException& e) {
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, QuerySqlTest, ::testing::Values(kPostgres, kMariaDb), testing::database_name);

class PostgresQueryTest : public QuerySqlTest {};

TEST_P(PostgresQueryTest, InsertReturningAnswersTheRows) {
  EXPECT_EQ(json::dump(run("INSERT INTO " + table_ + " (id, name) VALUES (1, 'a'), (2, 'b') RETURNING id, " +
                           q("userId"))),
            R"([{"id":1,"userId":null},{"id":2,"userId":null}])");
}

TEST_P(PostgresQueryTest, StatementThatOpensATransactionIsCommitted) {
  EXPECT_EQ(json::dump(run("BEGIN; INSERT INTO " + table_ + " (id) VALUES (1)")), R"({"affected_rows":1})");
  EXPECT_EQ(json::dump(run("SELECT id FROM " + table_)), R"([{"id":1}])");
}

TEST_P(PostgresQueryTest, ConnectionValuesAreQuoted) {
  run("DROP DATABASE IF EXISTS \"sql we'ird db\"");
  run("CREATE DATABASE \"sql we'ird db\"");
  std::string url = url_.substr(0, url_.rfind('/')) + "/sql%20we%27ird%20db";
  const json::Value answer = query_sql(url, std::string("SELECT current_database() AS db"), nullptr, settings_);
  run("DROP DATABASE \"sql we'ird db\"");
  EXPECT_EQ(json::dump(answer), R"([{"db":"sql we'ird db"}])");
}

INSTANTIATE_TEST_SUITE_P(Backends, PostgresQueryTest, ::testing::Values(kPostgres), testing::database_name);

class MariaDbQueryTest : public QuerySqlTest {};

TEST_P(MariaDbQueryTest, ServerCannotReadLocalFiles) {
  const auto [status, message] =
      failure(url_, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE " + table_ + " (name)");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(json::dump(run("SELECT COUNT(*) AS n FROM " + table_)), R"([{"n":0}])");
}

INSTANTIATE_TEST_SUITE_P(Backends, MariaDbQueryTest, ::testing::Values(kMariaDb), testing::database_name);

}  // namespace
}  // namespace vesk::sql::services
