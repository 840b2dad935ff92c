#pragma once
// Runs one caller statement over a stored connection URL. Every call opens and
// closes its own connection; nothing outlives it.

#include "host/errors.hpp"
#include "json/json.hpp"
#include "sql/services/settings.hpp"

#include <optional>
#include <string>

namespace vesk::sql::services {

// "Database error: …": 400 when the database refused the statement, 502 when
// it could not be reached (or the connection broke during the call).
class SqlDatabaseError : public host::VeskException {
 public:
  using host::VeskException::VeskException;
};

// Runs `query` over `db_url_string` with the named `variables` (":name" in the
// text; null or empty for none) and answers the rows as a list of objects
// (column labels exactly as the database gives them, in its order), or
// {"affected_rows": n} for a statement without a row set. For example
// "SELECT * FROM users WHERE id = :user_id" with {"user_id": 5}.
//
// Throws host::BadRequestException "Database URL and query must be provided"
// (400) before contacting anything when either is empty or missing,
// SqlDatabaseError "Database error: …" when the database fails, and
// host::BadRequestException "Query execution error: …" (400) for anything else.
[[nodiscard]] json::Value query_sql(const std::optional<std::string>& db_url_string,
                                    const std::optional<std::string>& query, const json::Object* variables,
                                    const SqlSettings& settings);

}  // namespace vesk::sql::services
