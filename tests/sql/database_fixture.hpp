#pragma once
// The real PostgreSQL and MariaDB servers that ./dev test starts, named by
// their environment variables; tests on a backend whose variable is unset skip.

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace vesk::sql::testing
