#pragma once
// One code execution, start to end: a new sandbox, the output directories
// watched, the caller's table uploaded as data.csv, the code run under its
// time limit, the created files collected into the answer, and the sandbox
// terminated on every way out.

#include "code_interpreter/helpers/file_watcher.hpp"
#include "code_interpreter/sandbox/sandbox.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::host {
class ConfigService;
}

namespace vesk::code_interpreter::services {
class SandboxCreatorService;
}

namespace vesk::code_interpreter::helpers {

// How much of what a run created is handed back, and how much a request may
// ask of the server around the run.
struct ArtifactLimits {
  // VESK_SANDBOX_MAX_ARTIFACTS: files returned per run (default 20).
  std::size_t max_count = 20;
  // VESK_SANDBOX_MAX_ARTIFACT_BYTES: their bytes in all, before base64 (default 20 MiB).
  std::uint64_t max_total_bytes = 20U << 20;
  // VESK_SANDBOX_MAX_OUTPUT_DIRS: entries of output_dirs (default 16; more: 422).
  std::size_t max_output_dirs = 16;
  // VESK_SANDBOX_MAX_FILES_COLLECTED: created files noted per run (default
  // 10000); more are only counted.
  std::size_t max_collected_files = 10'000;
  // VESK_SANDBOX_MAX_DATA_KEYS: distinct keys of data_source, the columns of
  // its CSV (default 1000; more: 422).
  std::size_t max_data_keys = 1'000;
  // VESK_SANDBOX_MAX_DATA_MB: size of that CSV, data.csv (default 64 MiB;
  // more: 422, known from its counts before it is made).
  std::uint64_t max_data_bytes = 64U << 20;

  // Throws std::invalid_argument naming the setting for a bad value.
  [[nodiscard]] static ArtifactLimits from_config(const host::ConfigService& config);
};

struct ExecuteCodeArgs {
  std::string code;
  std::optional<json::Value> data_source;
  std::optional<int> timeout;           // none: 30 s
  std::optional<std::string> language;  // none: "python"
  std::optional<std::vector<std::string>> additional_packages;
  std::optional<std::vector<std::string>> output_dirs;
};

// The answer map (see process_execution_result), or the error result as JSON
// text when the run failed on the way. Throws sandbox::SandboxRefusal (with
// its status) for a request that is refused before any sandbox exists: a
// time limit outside 1–300 s, an output directory with ".." (400), more
// output directories, data_source keys or CSV bytes than the limits allow
// (422), a backend that is busy or cannot honour the request; and (422) for a
// data_source whose CSV, written to the sandbox, turned out longer than its
// limit. Throws sandbox::SandboxServiceTimeout (504) when the sandbox
// service did not answer its creation within the run's time.
[[nodiscard]] json::Value execute_code(services::SandboxCreatorService& create_sandbox_service,
                                       const ExecuteCodeArgs& args, const ArtifactLimits& limits);

// The execution result record: status, code, stdout, stderr, error, duration_ms.
[[nodiscard]] json::Object convert_execution_result_to_dict(const sandbox::ExecutionResult& result);

// The record of a failed execution as two-space indented ASCII JSON text.
// Output of a run that did happen is kept.
[[nodiscard]] std::string create_error_result(const std::string& code, const std::string& error_message,
                                              const sandbox::ExecutionResult* run = nullptr);

// Downloads the created files (within `limits`) and builds the answer:
// - nothing downloaded: the record with "message";
// - artifacts made: {"result": summary, "artifacts": [...]};
// - files but no artifact: the record alone.
[[nodiscard]] json::Object process_execution_result(sandbox::Sandbox& sandbox, const FileWatcher& watcher,
                                                    const sandbox::ExecutionResult& result,
                                                    const ArtifactLimits& limits);

// The file name of a sandbox path; "sandbox_file_<n>" when the path ends in a separator.
[[nodiscard]] std::string extract_filename(const std::string& file_path);

// A file created but not returned, and why.
struct LeftOutFile {
  std::string path;
  std::uint64_t size = 0;
};

// The Markdown summary of a run that returned files. File names and paths,
// which the run chose, are escaped: they show as text, never as markup.
// `uncollected`: files created beyond the cap on files collected.
[[nodiscard]] std::string create_execution_summary(const json::Object& result_dict,
                                                   const std::vector<sandbox::Attachment>& created_files,
                                                   const std::vector<LeftOutFile>& left_out,
                                                   const ArtifactLimits& limits, std::size_t uncollected = 0);

}  // namespace vesk::code_interpreter::helpers
