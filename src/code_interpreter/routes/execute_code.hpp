#pragma once
// POST "/execute_code": run the caller's code in a new sandbox. Its body is a
// plain record, not a BaseRequestModel: the answer is the run's own output,
// which field selection must not touch.

#include "code_interpreter/route_deps.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::handler {
class Router;
}
namespace vesk::record {
class RecordType;
}

namespace vesk::code_interpreter::routes {

struct ExecuteCodeRequest {
  std::string code;
  // A list of maps, kept as the list it was validated into: the rows, a body's
  // bulk, are handed on to the table whole, never copied row by row.
  std::optional<json::Array> data_source;
  std::int64_t timeout = 30;
  std::optional<std::vector<std::string>> additional_packages;
  std::optional<std::vector<std::string>> output_dirs;

  static const record::RecordType& record_type();
};

// Refuses output directories that are the root or empty, and any that climbs
// with "..": output directories always lie inside the run's directory.
// Throws record::ValueError.
void validate_output_dirs(const std::optional<std::vector<std::string>>& output_dirs);

void add_execute_code_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::code_interpreter::routes
