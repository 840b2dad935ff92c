#include "sql/services/query.hpp"

#include "host/runtime/blocking.hpp"
#include "host/runtime/verified_owner.hpp"
#include "host/runtime/work_stopped.hpp"
#include "sql/services/address_policy.hpp"
#include "sql/services/connection_pool.hpp"
#include "sql/services/connection_target.hpp"
#include "sql/services/database.hpp"
#include "sql/services/exact_values.hpp"
#include "sql/services/statement_text.hpp"
#include "sql/services/url_service.hpp"


namespace vesk::sql::services {

json::Value query_sql(const std::optional<std::string>& db_url_string, const std::string& query,
                      const json::Object* variables, const SqlSettings& settings, const std::string& connection_id) {
  if (!db_url_string || db_url_string->empty() || query.empty()) {
    throw host::BadRequestException("Database URL and query must be provided");
  }
  if (variables != nullptr && variables->empty()) variables = nullptr;
  check_exact(query, variables);
  try {
    const std::string url = SqlUrlService::build_safe_url(*db_url_string);
    const ConnectionTarget target = parse_connection_target(url);
    const StatementText statement = split_statement(query, target.backend);
    auto& pools = ConnectionPools::shared();
    auto lease = pools.acquire(ConnectionPools::key_of(connection_id, url), connection_id,
                               [&] {
                                 ConnectionTarget pinned = target;
                                 pin_allowed_addresses(pinned, settings.allow_loopback);
                                 return std::make_unique<DatabaseConnection>(pinned, settings);
                               },
                               settings);
    // The rows count against the memory budget until the transport counts
    // the answer made of them: kept for it, never given back in between.
    host::runtime::Permit held(host::runtime::HeldFor::sql_result);
    const CallLimits limits{std::chrono::steady_clock::now() + settings.statement_timeout, settings.max_result_bytes,
                            host::runtime::current_requester(), &held};
    // The statement and the reset that readies the connection for the next call go to
    // the lane as one job: on a lane thread both run where they are, so the call waits
    // for one hand-over, not two.
    json::Value rows = host::runtime::run_blocking(host::runtime::Lane::sql, [&] {
      const ConnectionPools::Lease leased = std::move(lease);
      return leased->execute(statement, variables, limits);
    });
    // The rows were counted with the text they will be written as while
    // they came, so the answer made of them needs nothing past what was
    // admitted; all of it stays counted until the transport counts the
    // answer itself.
    host::runtime::keep_for_answer(std::move(held));
    return rows;
  } catch (const UnsupportedConnection& e) {
    throw SqlDatabaseError(std::string("Database error: ") + e.what(), 400);
  } catch (const DatabaseError& e) {
    switch (e.kind()) {
      case DatabaseError::Kind::kTooLarge:
        throw host::VeskException(e.what(), 413);
      case DatabaseError::Kind::kOverBudget:
        throw host::runtime::WorkRefused(e.what(), host::runtime::StopReason::memory_full);
      case DatabaseError::Kind::kUnreachable:
        throw SqlDatabaseError(std::string("Database error: ") + e.what(), 502);
      default:
        throw SqlDatabaseError(std::string("Database error: ") + e.what(), 400);
    }
  } catch (const host::VeskException&) {
    throw;
  } catch (const host::runtime::WorkStopped&) {
    throw;
  } catch (const std::exception& e) {
    throw host::BadRequestException(std::string("Query execution error: ") + e.what());
  }
}

void drop_connection_pool(const std::string& connection_id) { ConnectionPools::shared().drop(connection_id); }

}  // namespace vesk::sql::services
