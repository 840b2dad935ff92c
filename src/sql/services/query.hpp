#pragma once
// Runs one caller statement over a stored connection, on a pooled database
// connection of that stored connection.

#include "host/errors.hpp"
#include "json/json.hpp"
#include "sql/settings.hpp"

#include <optional>
#include <string>

namespace vesk::sql::services {

// "Database error: …": 400 when the database refused the statement or it was
// cancelled at its time limit, 502 when it could not be reached (or the
// connection broke during the call).
class SqlDatabaseError : public host::VeskException {
 public:
  using host::VeskException::VeskException;
};

// Runs `query` over `db_url_string` with the named `variables` (":name" in the
// text; null or empty for none) and answers the rows as a list of objects
// (column labels exactly as the database gives them, in its order), or
// {"affected_rows": n} for a statement without a row set. For example
// "SELECT * FROM users WHERE id = :user_id" with {"user_id": 5}. One statement
// per call. `connection_id` names the stored connection whose pool serves the
// call (see ConnectionPools).
//
// Throws host::BadRequestException "Database URL and query must be provided"
// (400) before contacting anything when either is empty or missing; 422 for a
// value that cannot be carried exactly (NUL, a number beyond exact range);
// 413 for an answer beyond `settings.max_result_bytes`; 503 with Retry-After
// when no pooled connection became free in time (host::runtime::WorkRefused);
// SqlDatabaseError "Database error: …" when the database fails; host::BadRequestException "Query execution error: …"
// (400) for anything else. The statement is cancelled at its time limit and
// when the caller of the request being served goes away.
// `query` is taken as the caller's own text, not copied: a statement may be
// as long as the body it came in.
[[nodiscard]] json::Value query_sql(const std::optional<std::string>& db_url_string, const std::string& query,
                                    const json::Object* variables,
                                    const SqlSettings& settings, const std::string& connection_id = {});

// Closes the pooled connections of a stored connection that was removed.
void drop_connection_pool(const std::string& connection_id);

}  // namespace vesk::sql::services
