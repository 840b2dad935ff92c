#pragma once
// The real PostgreSQL and MariaDB servers that ./dev test starts, named by
// their environment variables; tests on a backend whose variable is unset skip.

#include "fakes/comes_true.hpp"
#include "json/json.hpp"
#include "sql/services/query.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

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
                                   std::chrono::seconds(60), std::chrono::milliseconds(20));
}

// Whether the statement holding `fragment` has ended within a generous wait.
inline bool statement_ends(const TestDatabase& db, const std::string& url, const std::string& fragment) {
  return vesk::testing::comes_true([&] { return running_statements(db, url, fragment) == 0; },
                                   std::chrono::seconds(60), std::chrono::milliseconds(20));
}

}  // namespace vesk::sql::testing
