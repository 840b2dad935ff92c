#include "document/pandoc.hpp"

#include "document/errors.hpp"
#include "document/temporary_directory.hpp"
#include "host/queue/blocking.hpp"
#include "utils/process.hpp"

#include <csignal>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vesk::document {
namespace {

// Where the working directory appears inside bubblewrap.
constexpr std::string_view kJailDirectory = "/data";
// pandoc's messages are short; more would only be noise in an error.
constexpr std::size_t kMessageLimit = 300;
constexpr std::size_t kStderrLimit = 64 * 1024;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw DocumentError("Could not write the document to convert");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DocumentError("pandoc wrote no output");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The last non-empty line pandoc wrote to stderr, shortened.
std::string last_message(const std::string& text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return {};
  const auto start = text.rfind('\n', end);
  std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                 end - (start == std::string::npos ? 0 : start + 1) + 1);
  if (line.size() > kMessageLimit) line = line.substr(0, kMessageLimit) + "...";
  return line;
}

std::vector<std::string> pandoc_arguments(const std::string& pandoc, const PandocRun& run, bool own_sandbox,
                                          const std::string& input, const std::string& output) {
  std::vector<std::string> argv{pandoc};
  if (own_sandbox) argv.emplace_back("--sandbox");
  argv.insert(argv.end(), {"--from", run.from, "--to", run.to});
  argv.insert(argv.end(), run.extra_args.begin(), run.extra_args.end());
  argv.insert(argv.end(), {"--output", output, input});
  return argv;
}

std::vector<std::string> bubblewrap_arguments(const PandocPrograms& programs, const PandocRun& run,
                                              const std::filesystem::path& directory) {
  const std::string jail(kJailDirectory);
  std::vector<std::string> argv{programs.bwrap.string(),
                                "--unshare-all",
                                "--die-with-parent",
                                "--new-session",
                                "--ro-bind", "/usr", "/usr",
                                "--symlink", "usr/lib", "/lib",
                                "--symlink", "usr/lib64", "/lib64",
                                "--symlink", "usr/bin", "/bin",
                                "--proc", "/proc",
                                "--dev", "/dev",
                                "--tmpfs", "/tmp",
                                "--bind", directory.string(), jail,
                                "--chdir", jail,
                                "--clearenv",
                                "--setenv", "HOME", jail,
                                "--setenv", "LANG", "C.UTF-8",
                                "--setenv", "PATH", "/usr/bin"};
  const auto inner = pandoc_arguments(programs.pandoc.string(), run, false, jail + "/input", jail + "/output");
  argv.insert(argv.end(), inner.begin(), inner.end());
  return argv;
}

}  // namespace

std::string run_pandoc(std::string_view input, const PandocRun& run, const PandocPrograms& programs) {
  const bool jailed = run.isolation == PandocIsolation::bubblewrap;
  std::error_code error;
  if (!std::filesystem::exists(programs.pandoc, error)) throw DocumentError("pandoc is not installed");
  if (jailed && !std::filesystem::exists(programs.bwrap, error)) throw DocumentError("bubblewrap is not installed");

  const TemporaryDirectory directory;
  const auto input_path = directory.path() / "input";
  const auto output_path = directory.path() / "output";
  write_file(input_path, input);

  utils::ProcessSpec spec;
  spec.argv = jailed ? bubblewrap_arguments(programs, run, directory.path())
                     : pandoc_arguments(programs.pandoc.string(), run, true, input_path.string(),
                                        output_path.string());
  // pandoc reads hostile documents: nothing of the server's environment.
  spec.environment = std::vector<std::string>{"HOME=" + directory.path().string(), "LANG=C.UTF-8", "PATH=/usr/bin"};
  spec.timeout = run.limits.time_limit;
  // One byte over the cap stops the writer (SIGXFSZ), so a runaway output
  // never fills the disk and is told apart from one that just fits.
  spec.limits.file_size_bytes = run.limits.max_output_bytes + 1;
  spec.limits.memory_bytes = run.limits.memory_bytes;
  spec.output_limit = kStderrLimit;

  // The run blocks its thread: a fiber waits for it off its carrier.
  const utils::ProcessOutcome outcome = host::queue::run_blocking([&] { return utils::run_process(spec); });
  if (outcome.timed_out) {
    throw DocumentError("pandoc did not finish within " +
                        describe_time_limit(run.limits.time_limit));
  }
  const auto written = std::filesystem::file_size(output_path, error);
  if (outcome.signal == SIGXFSZ || (!error && written > run.limits.max_output_bytes)) {
    throw DocumentError("pandoc's output exceeds " + std::to_string(run.limits.max_output_bytes) + " bytes");
  }
  if (outcome.exit_code != 0) {
    std::string message = last_message(outcome.stderr_text);
    if (message.empty()) {
      message = outcome.signal != 0 ? "stopped by signal " + std::to_string(outcome.signal)
                                    : "exit code " + std::to_string(outcome.exit_code);
    }
    throw DocumentError("pandoc failed: " + message);
  }
  return read_file(output_path);
}

}  // namespace vesk::document
