#include "sql/routes/query.hpp"

#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "sql/requests/query.hpp"
#include "sql/services/query.hpp"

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

}  // namespace

void add_query_routes(handler::Router& router, const RouteDeps& deps) {
  auto query = handler::make_route(
      "query", kQueryDoc,
      [deps](const requests::SqlQueryRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const ActiveConnection connection = deps.credentials_for(headers);
        const json::Object* variables = request.variables ? &*request.variables : nullptr;
        return services::query_sql(connection.url, request.query, variables, deps.settings, connection.id);
      },
      {handler::param("request"), handler::param("headers")});
  // Column labels are the caller's: "userId" and "user_id" are two columns.
  (void)router.post("/query")(handler::keep_keys(std::move(query)));
}

}  // namespace vesk::sql::routes
