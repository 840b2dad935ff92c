#include "code_interpreter/routes/execute_code.hpp"

#include "code_interpreter/constants.hpp"
#include "code_interpreter/sandbox/beneath.hpp"
#include "code_interpreter/services/code_runner.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "record/errors.hpp"
#include "record/type.hpp"
#include "record/typed_record.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vesk::code_interpreter::routes {
namespace {

constexpr const char* kExecuteCodeDoc =
    "Execute code in the sandbox.\n\n"
    "Args:\n"
    "    request: Request containing execute code details\n"
    "    http_headers: HTTP headers";

using namespace std::chrono_literals;

// Time around the run's own limit: the sandbox's creation, the data upload,
// the wait for the run's answer past its limit, and reading the output files
// back. Installing additional packages takes longer still.
constexpr std::chrono::milliseconds kAroundRun = 150s;
constexpr std::chrono::milliseconds kPackageInstall = 240s;

// The run's `timeout` (the validated one) and what it needs around it.
std::optional<std::chrono::milliseconds> run_time_limit(const handler::RouteArgs& args) {
  const json::Value* timeout = handler::record_field(args, handler::kRequestParam, "timeout");
  const std::int64_t seconds = timeout != nullptr && timeout->is_int64() ? timeout->as_int64() : DEFAULT_TIMEOUT;
  const json::Value* packages = handler::record_field(args, handler::kRequestParam, "additional_packages");
  const bool installs = packages != nullptr && packages->is_array() && !packages->as_array().empty();
  return std::chrono::seconds(seconds) + kAroundRun + (installs ? kPackageInstall : 0s);
}

// The output directories of validated values, read alone: a check of the whole
// typed request would copy its data_source.
void check_output_dirs(json::Object& values) {
  const json::Value* given = values.if_contains("output_dirs");
  if (given == nullptr || !given->is_array()) return;
  std::vector<std::string> dirs;
  dirs.reserve(given->get_array().size());
  for (const auto& dir : given->get_array()) dirs.emplace_back(dir.as_string());
  validate_output_dirs(dirs);
}

}  // namespace

void validate_output_dirs(const std::optional<std::vector<std::string>>& output_dirs) {
  if (!output_dirs) return;
  for (const auto& dir : *output_dirs) {
    if (dir == "/" || dir.empty()) throw record::ValueError("output_dirs can't be the root ('/') or empty ('')");
  }
  for (const auto& dir : *output_dirs) {
    try {
      (void)sandbox::clean_relative_path(dir);
    } catch (const std::invalid_argument&) {
      throw record::ValueError("output_dirs can't contain '..': they are placed inside the run's directory");
    }
  }
}

const record::RecordType& ExecuteCodeRequest::record_type() {
  static const auto type =
      record::Record<ExecuteCodeRequest>("ExecuteCodeRequest")
          .description("Request model for code execution.")
          .field(&ExecuteCodeRequest::code, "code",
                 {.description = "Python code to execute in the sandbox. The final result must be printed to stdout.",
                  .min_length = 1})
          .field(&ExecuteCodeRequest::data_source, "data_source",
                 {.default_value = nullptr,
                  .description = "Data source to be loaded into a DataFrame and saved as " +
                                 std::string(DATA_FILE_PATH) +
                                 ". The file will be available in the sandbox for your code to read; loading and "
                                 "processing it is your code's responsibility.",
                  .type = record::Type::optional(record::Type::list(record::Type::map()))})
          .field(&ExecuteCodeRequest::timeout, "timeout",
                 {.default_value = DEFAULT_TIMEOUT,
                  .description = "Maximum execution time in seconds",
                  .ge = MIN_TIMEOUT,
                  .le = MAX_TIMEOUT})
          .field(&ExecuteCodeRequest::additional_packages, "additional_packages",
                 {.default_value = nullptr, .description = "Additional packages to install before execution"})
          .field(&ExecuteCodeRequest::output_dirs, "output_dirs",
                 {.default_value = nullptr,
                  .description = "List of output directories to monitor for file creation. Files created in these "
                                 "directories during code execution will be captured and returned as artifacts. "
                                 "Directories can't be the root ('/') or empty (''), only supports subdirectories of "
                                 "the sandbox root. If not specified, no directories will be monitored."})
          .validator({.mode = record::RecordValidator::Mode::kAfter, .after = check_output_dirs})
          .build();
  return *type;
}

void add_execute_code_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/execute_code")(handler::with_time_limit(handler::make_route(
      "execute_code", kExecuteCodeDoc,
      [deps](ExecuteCodeRequest request, const handler::ExposedDefaultHeaders& http_headers) {
        const RunnerRef runner = deps.credentials_for(http_headers);
        return runner->run(std::move(request));
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)}), run_time_limit));
}

}  // namespace vesk::code_interpreter::routes
