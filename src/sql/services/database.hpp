#pragma once
// One database connection for one call: opened with the plugin's time limits,
// used for a single statement, closed when the object goes. The SQL library
// stays inside database.cpp.

#include "json/json.hpp"
#include "sql/services/connection_target.hpp"
#include "sql/services/settings.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::sql::services {

// The database failed. The message is the database's or driver's own text: it
// never repeats the statement's bound values or the connection's password.
class DatabaseError : public std::runtime_error {
 public:
  enum class Kind {
    kUnreachable,  // no connection could be opened, or it broke during the call
    kRejected,     // the database refused the statement
  };
  DatabaseError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  [[nodiscard]] Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

class DatabaseConnection {
 public:
  // Connects (throws DatabaseError kUnreachable) and applies the statement time
  // limit.
  DatabaseConnection(const ConnectionTarget& target, const SqlSettings& settings);
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  // Runs one statement; ":name" marks a bound variable, taken from `variables`
  // (null or empty: none). Answers the rows (a list of objects whose keys are
  // the column labels in the database's order) for a statement that gives a
  // row set, else {"affected_rows": n}. A statement that succeeds is committed;
  // one that fails leaves nothing behind.
  [[nodiscard]] json::Value execute(std::string_view query, const json::Object* variables);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::sql::services
