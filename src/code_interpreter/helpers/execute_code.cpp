#include "code_interpreter/helpers/execute_code.hpp"

#include "code_interpreter/constants.hpp"
#include "code_interpreter/helpers/data_file.hpp"
#include "code_interpreter/sandbox/beneath.hpp"
#include "code_interpreter/sandbox/local_sandbox.hpp"
#include "code_interpreter/services/sandbox_creator.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/work_stopped.hpp"

#include <stdexcept>

namespace vesk::code_interpreter::helpers {
namespace {

void check_request(const ExecuteCodeArgs& args, int timeout, const ArtifactLimits& limits) {
  if (timeout < MIN_TIMEOUT || timeout > MAX_TIMEOUT) {
    throw sandbox::SandboxRefusal("timeout must be between 1 and 300 seconds", 400);
  }
  if (args.output_dirs && args.output_dirs->size() > limits.max_output_dirs) {
    throw sandbox::SandboxRefusal(
        "output_dirs can hold at most " + std::to_string(limits.max_output_dirs) + " directories", 422);
  }
  if (args.output_dirs) {
    for (const auto& dir : *args.output_dirs) {
      try {
        (void)sandbox::clean_relative_path(dir);
      } catch (const std::invalid_argument&) {
        throw sandbox::SandboxRefusal("output_dirs can't contain '..': they are placed inside the run's directory",
                                      400);
      }
    }
  }
}

}  // namespace

ArtifactLimits ArtifactLimits::from_config(const host::ConfigService& config) {
  ArtifactLimits limits;
  long count = config.get_int("VESK_SANDBOX_MAX_ARTIFACTS", static_cast<long>(limits.max_count));
  if (count < 0) throw std::invalid_argument("VESK_SANDBOX_MAX_ARTIFACTS must not be negative");
  long bytes = config.get_int("VESK_SANDBOX_MAX_ARTIFACT_BYTES", static_cast<long>(limits.max_total_bytes));
  if (bytes < 0) throw std::invalid_argument("VESK_SANDBOX_MAX_ARTIFACT_BYTES must not be negative");
  limits.max_count = static_cast<std::size_t>(count);
  limits.max_total_bytes = static_cast<std::uint64_t>(bytes);
  auto positive = [&config](const char* key, std::size_t fallback) {
    return static_cast<std::size_t>(sandbox::positive_setting(config, key, fallback));
  };
  limits.max_output_dirs = positive("VESK_SANDBOX_MAX_OUTPUT_DIRS", limits.max_output_dirs);
  limits.max_collected_files = positive("VESK_SANDBOX_MAX_FILES_COLLECTED", limits.max_collected_files);
  limits.max_data_keys = positive("VESK_SANDBOX_MAX_DATA_KEYS", limits.max_data_keys);
  limits.max_data_bytes = sandbox::positive_setting(config, "VESK_SANDBOX_MAX_DATA_MB", limits.max_data_bytes, 1UL << 20);
  return limits;
}

json::Object convert_execution_result_to_dict(const sandbox::ExecutionResult& result) {
  return json::Object{{"status", result.status},      {"code", result.code},
                      {"stdout", result.stdout_text}, {"stderr", result.stderr_text},
                      {"error", result.error},        {"duration_ms", result.duration_ms}};
}

std::string create_error_result(const std::string& code, const std::string& error_message,
                                const sandbox::ExecutionResult* run) {
  json::Object record{{"status", "error"},
                      {"code", code},
                      {"stdout", run != nullptr ? run->stdout_text : std::string()},
                      {"stderr", run != nullptr ? run->stderr_text : std::string()},
                      {"error", error_message},
                      {"duration_ms", run != nullptr ? run->duration_ms : 0}};
  json::PythonStyle style;
  style.indent = 2;
  style.ensure_ascii = true;
  return json::dump_python(json::Value(std::move(record)), style);
}

json::Value execute_code(services::SandboxCreatorService& create_sandbox_service, const ExecuteCodeArgs& args,
                         const ArtifactLimits& limits) {
  auto log = host::logger("code_interpreter");
  const std::string language = args.language.value_or(std::string(DEFAULT_LANGUAGE));
  const int timeout = args.timeout.value_or(DEFAULT_TIMEOUT);
  check_request(args, timeout, limits);
  // Before a run's permit is taken: a table beyond its limits is refused from
  // its counts, before any of it is made.
  const auto table =
      DataTable::plan(args.data_source ? &*args.data_source : nullptr, limits.max_data_keys, limits.max_data_bytes);

  services::SandboxCreatorService::Created created;
  std::optional<sandbox::ExecutionResult> run;
  json::Value answer;
  // The answer is what the caller came for; a sandbox that will not stop
  // ends on its own at the service and is only worth a log line here.
  auto terminate_quietly = [&] {
    if (!created.sandbox) return;
    try {
      created.sandbox->terminate();
    } catch (const std::exception& error) {
      log->warn("Error terminating sandbox: {}", error.what());
    }
  };
  try {
    created = create_sandbox_service.create_sandbox(language, args.additional_packages);
    auto& watcher = *created.watcher;
    watcher.reset_created_files();
    watcher.set_max_files(limits.max_collected_files);
    watcher.setup_monitoring(args.output_dirs);
    if (table) {
      created.sandbox->write_file(std::string(DATA_FILE_NAME),
                                  [&table](sandbox::ByteSink& sink) { table->write(sink); });
    }
    run = created.sandbox->execute_code(args.code, timeout, {});
    watcher.process_events();
    log->info("File monitoring detected {} newly created files", watcher.get_created_files().size());
    answer = process_execution_result(*created.sandbox, watcher, *run, limits);
  } catch (const sandbox::SandboxRefusal&) {
    terminate_quietly();
    throw;
  } catch (const sandbox::SandboxServiceTimeout&) {
    // No code ran: the service's silence is the answer, not a failed run.
    throw;
  } catch (const host::runtime::WorkRefused&) {
    // A lane's refusal (or the memory budget's) is the server's answer, not the code's result.
    terminate_quietly();
    throw;
  } catch (const std::exception& error) {
    log->warn("Error executing code in sandbox: {}", error.what());
    answer = json::Value(create_error_result(args.code, error.what(), run ? &*run : nullptr));
  }
  terminate_quietly();
  return answer;
}

}  // namespace vesk::code_interpreter::helpers
