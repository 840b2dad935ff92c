#pragma once
// Proves a configuration before it is stored: one connection opened and closed,
// no statement run.

#include "sql/requests/sql_config.hpp"
#include "sql/settings.hpp"

namespace vesk::sql::services {

// Throws host::BadRequestException (400) with the reason: "Database connection
// failed. …", "Database interface error. …" or "Invalid database configuration: …".
void test_connection(const requests::SqlConfig& configuration, const SqlSettings& settings);

}  // namespace vesk::sql::services
