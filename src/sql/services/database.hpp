#pragma once
// One database connection: opened with the plugin's time limits, used for one
// statement at a time, then closed or (pooled) made as new for the next call.
// The database libraries stay inside database.cpp.

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/requester_scope.hpp"
#include "json/json.hpp"
#include "sql/services/connection_target.hpp"
#include "sql/settings.hpp"
#include "sql/services/statement_text.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

namespace vesk::sql::services {

// The database work failed. The message is ours or the database's own text
// about the statement: it never repeats bound values, the connection's
// password or bytes a server sent while the connection was being opened.
class DatabaseError : public std::runtime_error {
 public:
  enum class Kind {
    kUnreachable,  // no connection could be opened, or it broke during the call
    kRejected,     // the database refused the statement
    kTimedOut,     // the statement outran its time limit and was cancelled
    kClientGone,   // the caller hung up; the statement was cancelled
    kTooLarge,     // the answer outgrew the byte limit; the statement was cancelled
    kOverBudget,   // the server's memory budget refused more rows; the statement was cancelled
  };
  DatabaseError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  [[nodiscard]] Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// What one call may spend.
struct CallLimits {
  // The statement's own limit.
  std::chrono::steady_clock::time_point deadline;
  std::size_t max_result_bytes = 0;
  // Whom the call is for: the statement is cancelled when it hangs up or
  // runs out of time, and the call ends with its RequesterStopped.
  std::shared_ptr<host::runtime::Requester> requester = host::runtime::current_requester();
  // The rows' room in the process's memory budget (null: not counted).
  host::runtime::Permit* held = nullptr;
};

class DatabaseConnection {
 public:
  // Connects (throws DatabaseError kUnreachable "could not connect …") and
  // applies the session settings.
  DatabaseConnection(const ConnectionTarget& target, const SqlSettings& settings);
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  // Runs one statement; its ":name" variables take their values from
  // `variables` (null: none). Answers the rows (a list of objects whose keys
  // are the column labels in the database's order) for a statement that gives
  // a row set, else {"affected_rows": n}. Rows are read one at a time, so the
  // answer costs memory only up to `limits.max_result_bytes`. A statement that
  // succeeds is committed; one that fails leaves nothing behind. The statement
  // is cancelled on the server at the deadline or when the requester goes.
  [[nodiscard]] json::Value execute(const StatementText& statement, const json::Object* variables,
                                    const CallLimits& limits);

  // False once a failure, a cancel or a left-over result makes the session
  // unfit for another call.
  [[nodiscard]] bool reusable() const noexcept;
  // Makes the session as if new (no temporary tables, session variables,
  // prepared statements or locks of the last caller). False when that failed.
  [[nodiscard]] bool reset() noexcept;
  // False when the server has closed this idle connection or written to it.
  [[nodiscard]] bool idle_and_open() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::sql::services
