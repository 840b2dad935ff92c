#pragma once
// The body of POST "/query". A plain record, not a BaseRequestModel: the answer
// is the caller's own rows, which field selection and filters must not touch.

#include "json/json.hpp"

#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}  // namespace vesk::record

namespace vesk::sql::requests {

struct SqlQueryRequest {
  std::string query;
  std::optional<json::Object> variables;

  static const record::RecordType& record_type();
};

}  // namespace vesk::sql::requests
