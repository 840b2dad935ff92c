#pragma once
// The real PostgreSQL and MariaDB servers that ./dev test starts, named by
// their environment variables; tests on a backend whose variable is unset skip.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "json/json.hpp"
#include "sql/services/address_policy.hpp"
#include "sql/services/connection_target.hpp"
#include "sql/services/database.hpp"
#include "sql/services/query.hpp"
#include "sql/services/statement_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

namespace vesk::sql::testing {

struct TestDatabase {
  const char* name;
  const char* env;
  bool postgres;

  // The server's URL, or "" when it is not running.
  [[nodiscard]] std::string url() const {
    const char* value = std::getenv(env);
    return value == nullptr ? std::string() : std::string(value);
  }
  // An identifier quoted the backend's way, so labels keep their case.
  [[nodiscard]] std::string quote(const std::string& name) const {
    return postgres ? "\"" + name + "\"" : "`" + name + "`";
  }
  // The URL with the port of a listener that does not exist.
  [[nodiscard]] std::string unreachable_url() const {
    return std::string(postgres ? "postgresql" : "mysql") + "://vesk:vesk@127.0.0.1:1/vesk_test";
  }

  friend void PrintTo(const TestDatabase& db, std::ostream* out) { *out << db.name; }
};

inline const TestDatabase kPostgres{"postgresql", "VESK_TEST_DATABASE_URL", true};
inline const TestDatabase kMariaDb{"mariadb", "VESK_TEST_MYSQL_URL", false};

inline std::string database_name(const ::testing::TestParamInfo<TestDatabase>& info) { return info.param.name; }

// A line "<name>: <n> kB" of /proc/self/status.
inline long status_kib(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}
inline long resident_kib() { return status_kib("VmRSS"); }
inline long peak_resident_kib() { return status_kib("VmHWM"); }
// Starts the peak over from the current resident size.
inline void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Settings for the test's own look at the servers, which listen on loopback.
inline SqlSettings checking_settings() {
  SqlSettings settings;
  settings.allow_loopback = true;
  return settings;
}

// How many other sessions of `db` are running a statement that holds `fragment`.
inline long running_statements(const TestDatabase& db, const std::string& url, const std::string& fragment) {
  const std::string query =
      db.postgres ? "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query LIKE :pattern "
                    "AND pid <> pg_backend_pid()"
                  : "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO LIKE :pattern "
                    "AND ID <> CONNECTION_ID()";
  const json::Object variables{{"pattern", "%" + fragment + "%"}};
  const json::Value rows = services::query_sql(url, query, &variables, checking_settings(), "activity-check");
  return rows.at(0).at("n").to_number<long>();
}

// Whether a statement holding `fragment` is running within a generous wait.
inline bool statement_starts(const TestDatabase& db, const std::string& url, const std::string& fragment) {
  return vesk::testing::comes_true([&] { return running_statements(db, url, fragment) > 0; },
                                   vesk::testing::kHangGuard, std::chrono::milliseconds(20));
}

// Whether the statement holding `fragment` has ended within a generous wait.
inline bool statement_ends(const TestDatabase& db, const std::string& url, const std::string& fragment) {
  return vesk::testing::comes_true([&] { return running_statements(db, url, fragment) == 0; },
                                   vesk::testing::kHangGuard, std::chrono::milliseconds(20));
}

// A lock that a session of the test's own holds from its start until
// release() or its end. A statement that asks for it (waiting_statement)
// keeps running until the test lets go: how long it runs is the test's
// doing, never a number of seconds a busy machine can outlast.
class HeldLock {
 public:
  HeldLock(const TestDatabase& db, const std::string& url, std::string name) : db_(db), name_(std::move(name)) {
    services::ConnectionTarget target = services::parse_connection_target(url);
    services::pin_allowed_addresses(target, true);
    session_ = std::make_unique<services::DatabaseConnection>(target, checking_settings());
    run(db_.postgres ? "SELECT pg_advisory_lock(" + key() + ")" : "SELECT GET_LOCK('" + name_ + "', 0) AS taken");
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Lets go of the lock: the statements waiting for it go on.
  void release() {
    if (!session_) return;
    try {
      run(db_.postgres ? "SELECT pg_advisory_unlock(" + key() + ") AS let_go"
                       : "SELECT RELEASE_LOCK('" + name_ + "') AS let_go");
    } catch (...) {
      // Closing the session below lets go of it as well.
    }
    session_.reset();
  }

  // A statement whose one row (one column, `label`) comes once the lock is
  // free; it lets go again at once, so nothing stays held by the session
  // that ran it.
  [[nodiscard]] std::string waiting_statement(const std::string& label) const {
    return db_.postgres ? "SELECT 1 AS " + label + " FROM pg_advisory_xact_lock(" + key() + ")"
                        : "SELECT GET_LOCK('" + name_ + "', 600) + RELEASE_LOCK('" + name_ + "') AS " + label;
  }

 private:
  [[nodiscard]] std::string key() const { return "hashtext('" + name_ + "')"; }
  void run(const std::string& statement) {
    services::CallLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + vesk::testing::kHangGuard;
    limits.max_result_bytes = 1 << 20;
    (void)session_->execute(
        services::split_statement(statement, db_.postgres ? services::Backend::kPostgresql : services::Backend::kMysql),
        nullptr, limits);
  }

  TestDatabase db_;
  std::string name_;
  std::unique_ptr<services::DatabaseConnection> session_;
};

}  // namespace vesk::sql::testing
