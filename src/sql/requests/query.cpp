#include "sql/requests/query.hpp"

#include "record/typed_record.hpp"

namespace vesk::sql::requests {

const record::RecordType& SqlQueryRequest::record_type() {
  static const auto type =
      record::Record<SqlQueryRequest>("SqlQueryRequest")
          .description(
              "The SQL query request.\n\nResponse fields are not supported for this request, use appropriate SQL "
              "query to get the desired fields.")
          .field(&SqlQueryRequest::query, "query", {.description = "The SQL query to be executed."})
          .field(&SqlQueryRequest::variables, "variables",
                 {.default_value = nullptr, .description = "Variables to be passed to the query. Defaults to None."})
          .build();
  return *type;
}

}  // namespace vesk::sql::requests
