#include "sql/services/query.hpp"

#include "sql/services/connection_target.hpp"
#include "sql/services/database.hpp"
#include "sql/services/url_service.hpp"

namespace vesk::sql::services {

json::Value query_sql(const std::optional<std::string>& db_url_string, const std::optional<std::string>& query,
                      const json::Object* variables, const SqlSettings& settings) {
  if (!db_url_string || db_url_string->empty() || !query || query->empty()) {
    throw host::BadRequestException("Database URL and query must be provided");
  }
  try {
    const ConnectionTarget target = parse_connection_target(SqlUrlService::build_safe_url(*db_url_string));
    DatabaseConnection connection(target, settings);
    return connection.execute(*query, variables != nullptr && !variables->empty() ? variables : nullptr);
  } catch (const UnsupportedConnection& e) {
    throw SqlDatabaseError(std::string("Database error: ") + e.what(), 400);
  } catch (const DatabaseError& e) {
    throw SqlDatabaseError(std::string("Database error: ") + e.what(),
                           e.kind() == DatabaseError::Kind::kUnreachable ? 502 : 400);
  } catch (const std::exception& e) {
    throw host::BadRequestException(std::string("Query execution error: ") + e.what());
  }
}

}  // namespace vesk::sql::services
