#include "sql/services/connection_test.hpp"

#include "host/errors.hpp"
#include "host/runtime/work_stopped.hpp"
#include "sql/services/address_policy.hpp"
#include "sql/services/connection_target.hpp"
#include "sql/services/database.hpp"
#include "sql/services/url_service.hpp"

#include <string>

namespace vesk::sql::services {

void test_connection(const requests::SqlConfig& configuration, const SqlSettings& settings) {
  try {
    ConnectionTarget target = parse_connection_target(SqlUrlService::build_url_from_config(configuration));
    pin_allowed_addresses(target, settings.allow_loopback);
    DatabaseConnection connection(target, settings);
  } catch (const DatabaseError& e) {
    if (e.kind() == DatabaseError::Kind::kUnreachable) {
      throw host::BadRequestException(
          std::string("Database connection failed. This could be due to invalid credentials, incorrect database "
                      "name, network issues, or server not whitelisting this IP address. Error: ") +
          e.what());
    }
    throw host::BadRequestException(
        std::string("Database interface error. This indicates a server-side configuration issue or unsupported "
                    "database type. Please contact administrators to verify if your database type is supported. "
                    "Error: ") +
        e.what());
  } catch (const host::runtime::WorkStopped&) {
    throw;  // no fault of the configuration: a full lane, or a caller gone or out of time
  } catch (const std::exception& e) {
    throw host::BadRequestException(std::string("Invalid database configuration: ") + e.what());
  }
}

}  // namespace vesk::sql::services
