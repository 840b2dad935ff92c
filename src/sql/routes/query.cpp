#include "sql/routes/query.hpp"

#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "sql/requests/query.hpp"
#include "sql/services/query.hpp"

#include <chrono>
#include <utility>

namespace vesk::sql::routes {
namespace {

constexpr const char* kQueryDoc =
    "Handles the POST request to execute an SQL query.\n\n"
    "This function serves the POST route \"/query\" for an SQL query request together with the caller's headers.\n\n"
    "Args:\n"
    "    request (SqlQueryRequest): The SQL query request: the statement, with named variables written as "
    "\":name\", and the variables' values.\n"
    "    headers (ExposedDefaultHeaders): The caller's headers; \"x-vesk-integration\" names the stored connection "
    "to use.\n\n"
    "Returns:\n"
    "    The result of the SQL Query.";

// Reading the rows into the answer once the statement has ended.
constexpr std::chrono::seconds kAnswerTime{10};

}  // namespace

void add_query_routes(handler::Router& router, const RouteDeps& deps) {
  auto query = handler::make_route(
      "query", kQueryDoc,
      [deps](const requests::SqlQueryRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const ActiveConnection connection = deps.credentials_for(headers);
        const json::Object* variables = request.variables ? &*request.variables : nullptr;
        return services::query_sql(connection.url, request.query, variables, deps.settings, connection.id);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHeadersParam)});
  // A statement may run for VESK_SQL_STATEMENT_TIMEOUT, after waiting for a
  // pooled connection and opening one: the route has that time, not only the
  // request's, so the database's own limit is the one that ends a statement.
  const auto& settings = deps.settings;
  const auto time = std::chrono::duration_cast<std::chrono::milliseconds>(
      settings.pool_wait + settings.connect_timeout + settings.statement_timeout + kAnswerTime);
  // Column labels are the caller's: "userId" and "user_id" are two columns.
  (void)router.post("/query")(handler::with_time_limit(handler::keep_keys(std::move(query)), time));
}

}  // namespace vesk::sql::routes
