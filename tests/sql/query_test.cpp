#include "database_fixture.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/memory_budget_limits.hpp"
#include "host/errors.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/verified_owner.hpp"
#include "host/runtime/work_context.hpp"
#include "sql/requests/sql_config.hpp"
#include "sql/services/connection_test.hpp"
#include "sql/services/held_bytes.hpp"
#include "sql/services/query.hpp"
#include "web/stop_answer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace vesk::sql::services {
namespace {

using testing::kMariaDb;
using testing::kPostgres;
using testing::TestDatabase;

// A budget with part of it held elsewhere: a statement needing more than
// others leave is busy (503); one needing more than the whole budget never
// fits (413).
struct BudgetCase {
  std::size_t budget;
  std::size_t held_by_others;
  int status;
};
constexpr BudgetCase kBusyAndNeverFits[] = {{std::size_t{64} << 20, std::size_t{63} << 20, 503},
                                            {std::size_t{1} << 20, 0, 413}};

// Sets the budget and holds the others' part of it while the answer lives.
host::runtime::Permit hold_budget_for_others(const BudgetCase& c) {
  // An open connection's own memory would take the room this case leaves
  // (the test server's client keeps its connections alive for a while).
  EXPECT_TRUE(fakes::no_connection_open());
  host::runtime::memory_budget().set_limits(c.budget, c.budget, c.budget);
  host::runtime::Permit others(host::runtime::HeldFor::answer, {});
  EXPECT_EQ(others.try_grow(c.held_by_others), host::runtime::PermitRefusal::none);
  return others;
}

class QuerySqlTest : public ::testing::TestWithParam<TestDatabase> {
 protected:
  void SetUp() override {
    url_ = GetParam().url();
    if (url_.empty()) GTEST_SKIP() << GetParam().env << " is not set";
    settings_.allow_loopback = true;  // the test databases listen on loopback
    table_ = "sql_query_test";
    run("DROP TABLE IF EXISTS " + table_);
    run("CREATE TABLE " + table_ + " (id INT PRIMARY KEY, " + q("userId") + " INT, user_id INT, name VARCHAR(200))");
  }
  void TearDown() override {
    if (url_.empty()) return;
    // Under the default statement limit: a test's own short one is its
    // subject, not the clean-up's, which a busy machine may keep past it.
    SqlSettings cleanup;
    cleanup.allow_loopback = true;
    (void)query_sql(url_, "DROP TABLE IF EXISTS " + table_, nullptr, cleanup);
  }

  json::Value run(const std::string& query, const json::Object& variables = {}) {
    return query_sql(url_, query, &variables, settings_);
  }
  // The error status and message of a failing call.
  std::pair<int, std::string> failure(const std::string& url, const std::string& query,
                                      const json::Object& variables = {}, const std::string& connection_id = "") {
    try {
      (void)query_sql(url, query, &variables, settings_, connection_id);
    } catch (const host::VeskException& e) {
      return {e.status_code(), e.what()};
    } catch (const host::runtime::WorkStopped& e) {
      return {web::status_for(e), e.what()};
    }
    return {0, "succeeded"};
  }
  // Refused in each of kBusyAndNeverFits, naming the budget, with nothing
  // left counted for it.
  void expect_refused_by_the_budget(const std::string& query, const json::Object& variables) {
    for (const BudgetCase& c : kBusyAndNeverFits) {
      SCOPED_TRACE(c.status);
      const host::runtime::Permit others = hold_budget_for_others(c);
      const auto [status, message] = failure(url_, query, variables);
      EXPECT_EQ(status, c.status) << message;
      EXPECT_NE(message.find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << message;
      EXPECT_EQ(host::runtime::memory_budget().used(host::runtime::HeldFor::sql_result), 0u);
    }
  }
  // A variable of 2 MiB: a statement that sends it is a large one.
  static json::Object large_pad() { return {{"pad", std::string(std::size_t{2} << 20, 'x')}}; }
  // A budget with room for a large statement and its copies.
  static void room_for_large_statements() {
    host::runtime::memory_budget().set_limits(std::size_t{256} << 20, std::size_t{256} << 20,
                                              std::size_t{256} << 20);
  }
  std::string q(const std::string& name) const { return GetParam().quote(name); }
  bool postgres() const { return GetParam().postgres; }

  // `count` rows of a number and 100 bytes of padding, in this database's words.
  std::string padded_rows(const char* count) const {
    return postgres() ? std::string("SELECT g, repeat('x', 100) AS pad FROM generate_series(1, ") + count + ") g"
                      : std::string("SELECT seq AS g, REPEAT('x', 100) AS pad FROM seq_1_to_") + count;
  }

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
                                        : R"({"i":-7,"f":0.1,"b":1,"s":"it's","n":null,"j":"{\"a\":1}"})");
}

TEST_P(QuerySqlTest, NumbersBoundAsVariablesKeepTheirJsonType) {
  const json::Value row =
      run("SELECT :i AS i, :f AS f, :big AS big, :neg AS neg, 5 - :neg AS diff",
          {{"i", 1}, {"f", 1.5}, {"big", 9007199254740993LL}, {"neg", -7}})
          .as_array()
          .at(0);
  EXPECT_EQ(json::dump(row), R"({"i":1,"f":1.5,"big":9007199254740993,"neg":-7,"diff":12})");
  // A number used where text is expected still works.
  run("INSERT INTO " + table_ + " (id, name) VALUES (:id, :name)", {{"id", 1}, {"name", 42}});
  EXPECT_EQ(json::dump(run("SELECT name FROM " + table_)), R"([{"name":"42"}])");
}

TEST_P(QuerySqlTest, ValuesThatCannotBeCarriedExactlyAreRefusedNamingTheField) {
  struct Case {
    const char* label;
    std::string query;
    json::Object variables;
    const char* field;
  };
  const Case kCases[] = {
      {"NUL in the statement", std::string("SELECT 1 AS a\0 DROP", 17), {}, "query"},
      {"NUL in a text value", "SELECT :s AS s", {{"s", std::string("ab\0cd", 5)}}, "variables.s"},
      {"infinite number", "SELECT :n AS n", {{"n", std::numeric_limits<double>::infinity()}}, "variables.n"},
      {"integer beyond exact doubles", "SELECT :n AS n", {{"n", 1.2345678901234568e+29}}, "variables.n"},
      {"inside a list", "SELECT :j AS j", {{"j", json::Array{1, 1e300}}}, "variables.j.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const auto [status, message] = failure(url_, c.query, c.variables);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(message.rfind(std::string(c.field) + ": ", 0), 0u) << message;
  }
  // Large integers sent as text arrive with every digit.
  const std::string exact = postgres() ? "SELECT CAST(:n AS NUMERIC) AS n" : "SELECT CAST(:n AS DECIMAL(40, 0)) AS n";
  EXPECT_EQ(json::dump(run(exact, {{"n", "123456789012345678901234567890"}})),
            R"([{"n":"123456789012345678901234567890"}])");
}

TEST_P(QuerySqlTest, LargeAnswersStopAtTheByteLimitWithFlatMemory) {
  settings_.max_result_bytes = 1 << 20;
  const std::string huge = padded_rows("10000000");
  const auto& answer_bytes = host::runtime::shedding_point(host::runtime::ShedAt::sql_answer_bytes);
  const std::size_t refused_before = answer_bytes.refused();
  const long before = testing::resident_kib();
  testing::reset_peak_resident();
  const auto [status, message] = failure(url_, huge);
  EXPECT_EQ(status, 413);
  EXPECT_EQ(answer_bytes.refused(), refused_before + 1);
  EXPECT_NE(message.find("larger than the limit of 1048576 bytes (VESK_SQL_MAX_RESULT_BYTES)"), std::string::npos)
      << message;
  EXPECT_NE(message.find("LIMIT"), std::string::npos) << message;
  // All ten million rows would take gigabytes.
  EXPECT_LT(testing::peak_resident_kib() - before, 200 * 1024);
  // The statement does not go on running in the database.
  EXPECT_TRUE(testing::statement_ends(GetParam(), url_, postgres() ? "generate_series" : "seq_1_to_10000000"));
  // An answer within the limit is whole.
  EXPECT_EQ(run(postgres() ? "SELECT g FROM generate_series(1, 1000) g" : "SELECT seq AS g FROM seq_1_to_1000")
                .as_array()
                .size(),
            1000u);
}

// Rows of small values hold many times the bytes of their text: the limit
// counts the memory, so a refused answer costs about its budget.
TEST_P(QuerySqlTest, ARefusedAnswerHoldsNoMoreThanItsBudget) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  settings_.max_result_bytes = std::size_t{64} << 20;
  const std::string narrow = postgres() ? "SELECT g FROM generate_series(1, 10000000) g"
                                        : "SELECT seq AS g FROM seq_1_to_10000000";
  const long before = testing::resident_kib();
  testing::reset_peak_resident();
  const auto [status, message] = failure(url_, narrow);
  EXPECT_EQ(status, 413) << message;
  EXPECT_LT(testing::peak_resident_kib() - before, 2 * 64 * 1024);
}

// The rows count against the server's memory budget while they are read;
// past it the statement is cancelled and answers 503, and the rows are given
// back either way, the connection fit for the next call.
TEST_P(QuerySqlTest, ResultRowsCountAgainstTheMemoryBudgetAndAreGivenBack) {
  using host::runtime::HeldFor;
  using host::runtime::memory_budget;
  const fakes::MemoryBudgetLimits restore;
  const std::string rows = padded_rows("100000");
  for (const BudgetCase& c : kBusyAndNeverFits) {
    SCOPED_TRACE(c.status);
    const host::runtime::Permit others = hold_budget_for_others(c);
    const auto [status, message] = failure(url_, rows);
    EXPECT_EQ(status, c.status) << message;
    EXPECT_NE(message.find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << message;
    EXPECT_EQ(memory_budget().used(HeldFor::sql_result), 0u);
    EXPECT_TRUE(testing::statement_ends(GetParam(), url_, postgres() ? "generate_series" : "seq_1_to_100000"));
  }

  memory_budget().set_limits(std::size_t{256} << 20, std::size_t{256} << 20, std::size_t{256} << 20);
  EXPECT_EQ(run(rows).as_array().size(), 100000u);
  EXPECT_EQ(memory_budget().used(HeldFor::sql_result), 0u);
}

// A large statement's copies are the growth of a request already let in,
// weighed against the total alone: a key past its share with them still
// runs its statement while another key waits for room. Were its share to
// bind them, keys sending large values at once would each refuse the
// others' in a loop. The total binds them as ever (the budget cases above).
TEST_P(QuerySqlTest, LargeStatementsPassTheirKeysShareWhileAnotherKeyWaits) {
  using host::runtime::HeldFor;
  using host::runtime::MemoryBudget;
  using host::runtime::memory_budget;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const fakes::MemoryBudgetLimits restore(16 * kMiB, 4 * kMiB, 4 * kMiB);
  const auto owner = MemoryBudget::owner_of("statement-key", "");
  fakes::MemoryBudgetLimits::others_wait({MemoryBudget::owner_of("waiting-key", "")});
  const auto request = std::make_shared<host::runtime::VerifiedOwner>();
  request->verified(owner);
  const host::runtime::ContextScope scope(host::runtime::current_context().counted_under(owner).following(request));
  // What its route's parse of the value holds meanwhile, within the share;
  // the 2 MiB value's copies take the key past it.
  host::runtime::Permit parsed(HeldFor::parsed_value, owner);
  ASSERT_EQ(parsed.try_grow(3 * kMiB), host::runtime::PermitRefusal::none);
  EXPECT_EQ(json::dump(run("SELECT length(:pad) AS n", large_pad())), R"([{"n":2097152}])");
  // The copies went with the statement; its row stays for the answer.
  EXPECT_LT(memory_budget().used(HeldFor::sql_result), MemoryBudget::kNextToNothing);
}

// A request's rows are still counted once its statements have returned, with
// the text they are about to be written as: kept for the request's answer,
// under its key, until whoever counts that answer takes them, so no other
// work is let in on bytes that still exist.
TEST_P(QuerySqlTest, RowsStayCountedForTheRequestsAnswerUntilItIsCounted) {
  using host::runtime::HeldFor;
  using host::runtime::memory_budget;
  const fakes::MemoryBudgetLimits restore;
  const std::string rows = padded_rows("10000");
  const auto owner = host::runtime::MemoryBudget::owner_of("rows-key", "");
  const auto request = std::make_shared<host::runtime::VerifiedOwner>();
  request->verified(owner);
  std::size_t first = 0;
  {
    const host::runtime::ContextScope scope(host::runtime::current_context().counted_under(owner).following(request));
    const json::Value answer = run(rows);
    EXPECT_EQ(answer.as_array().size(), 10000u);
    // The rows, and the text their answer will be written as before it is counted.
    first = memory_budget().used(HeldFor::sql_result);
    EXPECT_GE(first, held_bytes(answer) + json::dump(answer).size());
    EXPECT_EQ(memory_budget().used_by_key(owner.key), first);
    // A second statement of the same request adds its rows to what is kept.
    (void)run(rows);
    EXPECT_GE(memory_budget().used(HeldFor::sql_result), 2 * first - first / 10);
  }
  host::runtime::Permit taken = request->kept_for_answer();
  EXPECT_EQ(taken.bytes(), memory_budget().used(HeldFor::sql_result));
  taken.release();
  EXPECT_EQ(memory_budget().used(HeldFor::sql_result), 0u);
  EXPECT_EQ(memory_budget().used_by_key(owner.key), 0u);
  // Work that follows no request has nobody to keep them for: let go at once.
  (void)run(rows);
  EXPECT_EQ(memory_budget().used(HeldFor::sql_result), 0u);
}

// The rows are counted with the text they will be written as while they come:
// rows that would fit only without their text are refused while they are
// read, and rows that fit with it leave their request holding no more than
// the budget, nothing being counted past it once the statement has run.
TEST_P(QuerySqlTest, RowsAreCountedWithTheirTextWhileTheyCome) {
  using host::runtime::HeldFor;
  using host::runtime::memory_budget;
  const fakes::MemoryBudgetLimits restore;
  const std::string rows = padded_rows("10000");
  const auto owner = host::runtime::MemoryBudget::owner_of("text-key", "");
  // Runs the rows for a request, whose kept permit holds what they were counted at.
  const auto run_kept = [&] {
    const auto request = std::make_shared<host::runtime::VerifiedOwner>();
    request->verified(owner);
    // Made in place: assigning would copy the rows out of their own memory.
    std::optional<json::Value> answer;
    {
      const host::runtime::ContextScope scope(host::runtime::current_context().counted_under(owner).following(request));
      answer.emplace(run(rows));
    }
    return std::pair(std::move(*answer), request->kept_for_answer());
  };
  auto [measured, counted] = run_kept();
  const std::size_t rows_only = held_bytes(measured);
  const std::size_t with_text = rows_only + json::dump(measured).size();
  EXPECT_GE(counted.bytes(), with_text);
  const std::size_t counted_bytes = counted.bytes();
  counted.release();
  struct Case {
    const char* name;
    std::size_t budget;
    int status;  // 0: answered
  };
  for (const Case& c : {Case{"the rows fit, not with their text", (rows_only + with_text) / 2, 413},
                        Case{"the rows fit with their text", counted_bytes + 4096, 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fakes::no_connection_open());
    memory_budget().set_limits(c.budget, c.budget, c.budget);
    if (c.status != 0) {
      EXPECT_EQ(failure(url_, rows).first, c.status);
    } else {
      auto [answer, kept] = run_kept();
      EXPECT_EQ(answer.as_array().size(), 10000u);
      EXPECT_GE(memory_budget().used(HeldFor::sql_result), with_text);
      EXPECT_LE(memory_budget().used(HeldFor::sql_result), c.budget);
      kept.release();
    }
    EXPECT_EQ(memory_budget().used(HeldFor::sql_result), 0u);
  }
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
  // MariaDB lets one statement lift the server's limit; ours holds all the same.
  // Two minutes of sleep, which would end in rows: ended by the limit, the
  // call fails.
  const std::string slow =
      postgres() ? "SELECT pg_sleep(120)" : "SET STATEMENT max_statement_time = 0 FOR SELECT SLEEP(120) AS slow_one";
  const auto [status, message] = failure(url_, slow);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(message.rfind("Database error: ", 0), 0u) << message;
  EXPECT_TRUE(testing::statement_ends(GetParam(), url_, postgres() ? "pg_sleep(120)" : "slow_one"));
}

// A statement runs for its requester: when the requester hangs up or its
// own deadline comes first, the statement is cancelled on the server and the
// call ends as its requester did, whatever the statement's own limit.
TEST_P(QuerySqlTest, StatementIsCancelledOnTheServerWhenItsRequesterEnds) {
  struct Case {
    const char* name;
    bool hang_up;
    int status;
  };
  // Neither the statement's own limit nor the server's comes before the
  // look for its end gives up: set on connections of the case's own, not the
  // ones the fixture made under the default limit.
  settings_.statement_timeout = std::chrono::duration_cast<std::chrono::seconds>(2 * vesk::testing::kHangGuard);
  for (const Case& c : {Case{"hang-up", true, 499}, Case{"deadline", false, 504}}) {
    SCOPED_TRACE(c.name);
    const std::string marker = std::string("requester_") + (c.hang_up ? "hang_up" : "deadline");
    // It waits for a lock the test holds until the case is over: only a
    // cancel ends it while the test looks.
    const testing::HeldLock lock(GetParam(), url_, marker);
    const std::string slow = lock.waiting_statement(marker);
    // A deadline runs from before the call connects, which a busy machine
    // may take longer than any time set here: a try whose call ended before
    // its statement was seen running proves nothing, and is made again with
    // twice the time. A caller hangs up once its statement is seen running.
    bool seen_running = false;
    for (auto time = std::chrono::seconds(3); !seen_running && time <= vesk::testing::kHangGuard; time *= 2) {
      SCOPED_TRACE(time.count());
      std::atomic<bool> gone{false};
      std::optional<host::runtime::Requester::Clock::time_point> deadline;
      if (!c.hang_up) deadline = host::runtime::Requester::Clock::now() + time;
      auto requester = std::make_shared<host::runtime::Requester>([&] { return gone.load(); }, deadline);
      auto call = std::async(std::launch::async, [&] {
        const host::runtime::RequesterScope scope(requester);
        return failure(url_, slow, {}, marker);
      });
      EXPECT_TRUE(vesk::testing::comes_true(
          [&] {
            seen_running = testing::running_statements(GetParam(), url_, marker) > 0;
            return seen_running || call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
          },
          vesk::testing::kHangGuard, std::chrono::milliseconds(20)))
          << "the statement neither ran nor ended";
      if (seen_running && c.hang_up) {
        EXPECT_EQ(testing::running_statements(GetParam(), url_, marker), 1);
        gone = true;
      }
      // Cancelled on the server, or never run there.
      EXPECT_TRUE(testing::statement_ends(GetParam(), url_, marker));
      const int status = call.get().first;
      if (seen_running) {
        EXPECT_EQ(status, c.status);
      }
    }
    EXPECT_TRUE(seen_running) << "no try's statement was seen running before its call ended";
    drop_connection_pool(marker);
  }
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

TEST_P(PostgresQueryTest, OneStatementPerCall) {
  // Several statements would let the first switch the time limit off.
  // Refused before it runs, not run to its end (which would answer rows).
  const auto [status, message] = failure(url_, "SET statement_timeout = 0; SELECT pg_sleep(60)");
  EXPECT_EQ(status, 400);
  EXPECT_NE(message.find("multiple commands"), std::string::npos) << message;
  // A copy from or to the client would leave the session waiting for data.
  EXPECT_EQ(failure(url_, "COPY " + table_ + " FROM STDIN").first, 400);
  EXPECT_EQ(failure(url_, "COPY " + table_ + " TO STDOUT").first, 400);
  // A transaction a statement opens does not stay open.
  EXPECT_EQ(json::dump(run("BEGIN")), R"({"affected_rows":0})");
  run("INSERT INTO " + table_ + " (id) VALUES (1)");
  EXPECT_EQ(json::dump(run("SELECT id FROM " + table_)), R"([{"id":1}])");
  // Colons of casts, strings, quoted names and comments are no variables.
  EXPECT_EQ(json::dump(run("SELECT '1'::int AS \"a:b\", ':x' AS s, $q$:y$q$ AS d /* :z */, :v AS v -- :w",
                           {{"v", 2}})),
            R"([{"a:b":1,"s":":x","d":":y","v":2}])");
}

TEST_P(PostgresQueryTest, ConnectionValuesAreQuoted) {
  run("DROP DATABASE IF EXISTS \"sql we'ird db\"");
  run("CREATE DATABASE \"sql we'ird db\"");
  std::string url = url_.substr(0, url_.rfind('/')) + "/sql%20we%27ird%20db";
  const json::Value answer = query_sql(url, std::string("SELECT current_database() AS db"), nullptr, settings_);
  run("DROP DATABASE \"sql we'ird db\" WITH (FORCE)");  // its pooled connection is still open
  EXPECT_EQ(json::dump(answer), R"([{"db":"sql we'ird db"}])");
}

// libpq copies a large statement twice while it runs (its message, in a
// buffer that never shrinks, and the text): those copies count against the
// budget until it has run, past it refused as rows are, and the connection
// that holds the grown buffer is closed rather than pooled. A small statement
// keeps its pooled connection.
TEST_P(PostgresQueryTest, LargeStatementsCountTheDriversCopiesAndAreNotPooled) {
  using host::runtime::HeldFor;
  using host::runtime::memory_budget;
  const fakes::MemoryBudgetLimits restore;
  const std::string statement = "SELECT length(:pad) AS n";
  const json::Object large = large_pad();
  // The message alone is 2 MiB.
  expect_refused_by_the_budget(statement, large);

  room_for_large_statements();
  const auto backend = [&] { return json::dump(run("SELECT pg_backend_pid() AS pid")); };
  const std::string pooled = backend();
  EXPECT_EQ(backend(), pooled);
  EXPECT_EQ(json::dump(run(statement, large)), R"([{"n":2097152}])");
  EXPECT_EQ(memory_budget().used(HeldFor::sql_result), 0u);
  EXPECT_NE(backend(), pooled);
  // The text of the statement alone counts as much: a large INSERT's rows.
  const std::string after_large = backend();
  EXPECT_EQ(json::dump(run("SELECT length('" + std::string(std::size_t{2} << 20, 'y') + "') AS n")),
            R"([{"n":2097152}])");
  EXPECT_NE(backend(), after_large);
}

INSTANTIATE_TEST_SUITE_P(Backends, PostgresQueryTest, ::testing::Values(kPostgres), testing::database_name);

class MariaDbQueryTest : public QuerySqlTest {};

TEST_P(MariaDbQueryTest, ServerCannotReadLocalFiles) {
  const auto [status, message] =
      failure(url_, "LOAD DATA LOCAL INFILE '/etc/hostname' INTO TABLE " + table_ + " (name)");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(json::dump(run("SELECT COUNT(*) AS n FROM " + table_)), R"([{"n":0}])");
}

// A statement with its values written in is a copy as large as they are,
// counted against the budget while it runs: past it refused as rows are.
TEST_P(MariaDbQueryTest, LargeStatementsCountTheirValuesWrittenIn) {
  using host::runtime::HeldFor;
  using host::runtime::memory_budget;
  const fakes::MemoryBudgetLimits restore;
  const std::string statement = "SELECT LENGTH(:pad) AS n";
  const json::Object large = large_pad();
  expect_refused_by_the_budget(statement, large);
  room_for_large_statements();
  EXPECT_EQ(json::dump(run(statement, large)), R"([{"n":2097152}])");
  EXPECT_EQ(memory_budget().used(HeldFor::sql_result), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, MariaDbQueryTest, ::testing::Values(kMariaDb), testing::database_name);

}  // namespace
}  // namespace vesk::sql::services
