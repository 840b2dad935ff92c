#include "record/errors.hpp"
#include "sql/requests/sql_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::sql::requests {
namespace {

// The first error message of a refused configuration, or "valid".
std::string outcome(const char* configuration) {
  try {
    (void)parse_sql_config(json::parse(configuration));
  } catch (const record::ValidationError& e) {
    EXPECT_EQ(e.status_code(), 422);
    return e.errors().front().msg;
  }
  return "valid";
}

TEST(SqlConfigTest, OneOfTwoCompleteForms) {
  struct Case {
    const char* rule;
    const char* configuration;
    const char* outcome;
  };
  const Case kCases[] = {
      {"URL with scheme and host", R"({"url": "postgresql://u:p@h:5432/db"})", "valid"},
      {"URL starting with an address has no scheme", R"({"url": "127.0.0.1:5432/db"})",
       "Value error, Database URL must include a protocol (e.g., postgresql://)"},
      {"URL without ':'", R"({"url": "database"})",
       "Value error, Database URL must include a protocol (e.g., postgresql://)"},
      {"host name read as the scheme", R"({"url": "db.example.com:5432/db"})",
       "Value error, Database URL must include a hostname"},
      {"file database has no host", R"({"url": "sqlite:///tmp/app.db"})",
       "Value error, Database URL must include a hostname"},
      {"unsplittable URL", R"({"url": "postgresql://[::1/db"})", "Value error, Invalid IPv6 URL"},
      {"bad port is not read", R"({"url": "postgresql://h:99999/db"})", "valid"},
      {"fields missing", R"({"url": "", "host": "h", "driver": "postgresql"})",
       "Value error, When 'url' is not provided, the following fields are required: port, database, username, "
       "password"},
      {"empty text counts as present",
       R"({"host": "", "port": 0, "database": "", "username": "", "password": "", "driver": ""})", "valid"},
      {"unknown keys ignored", R"({"url": "mysql://h/db", "colour": "blue"})", "valid"},
      {"port must be an integer",
       R"({"host": "h", "port": "x", "database": "d", "username": "u", "password": "p", "driver": "mysql"})",
       "Input should be a valid integer, unable to parse string as an integer"},
      {"extra settings must be a map", R"({"url": "mysql://h/db", "extra_config": []})",
       "Input should be a valid dictionary"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(outcome(c.configuration), c.outcome);
  }
}

TEST(SqlConfigTest, KeepsExtraSettingsInTheirOrder) {
  const SqlConfig config = parse_sql_config(json::parse(
      R"({"host": "h", "port": 1, "database": "d", "username": "u", "password": "p", "driver": "postgresql",
          "extra_config": {"z": 1, "a": 2}})"));
  ASSERT_TRUE(config.extra_config);
  EXPECT_EQ(json::dump(*config.extra_config), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace vesk::sql::requests
