#include "document/pandoc.hpp"

#include "document/conversion_child.hpp"
#include "document/conversion_permits.hpp"
#include "document/errors.hpp"
#include "document/temporary_directory.hpp"
#include "host/runtime/blocking.hpp"
#include "utils/process.hpp"

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vesk::document {
namespace {

using Clock = std::chrono::steady_clock;

// pandoc's messages are short; more would only be noise in an error.
constexpr std::size_t kMessageLimit = 300;
constexpr std::size_t kStderrLimit = 64 * 1024;

// run_pandoc is called from fibers too: the write waits for the disk on the conversion lane.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  host::runtime::run_blocking(host::runtime::Lane::conversion, [&] {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw DocumentError("Could not write the document to convert");
  });
}

// The last non-empty line pandoc wrote to stderr, shortened.
std::string last_message(const std::string& text) {
  std::string line = last_line(text);
  if (line.size() > kMessageLimit) line = line.substr(0, kMessageLimit) + "...";
  return line;
}

// The check pass's filter: an image that is not an http(s) or data URL stops
// pandoc with one line naming it, which run_pass finds by its opening words
// among the rest of pandoc's report (a stack trace).
constexpr std::string_view kImageRefusal = "Images must be http(s) or data URLs; the local image ";
constexpr std::string_view kImageFilter = R"lua(
function Image(image)
  local scheme = image.src:match('^(%a[%w+.-]*):')
  if scheme then scheme = scheme:lower() end
  if scheme ~= 'http' and scheme ~= 'https' and scheme ~= 'data' then
    error('Images must be http(s) or data URLs; the local image "' .. image.src .. '" is refused', 0)
  end
end
)lua";

// One pandoc process: its formats and options, its input and output files
// by name in the working directory.
struct Pass {
  std::string from;
  std::string to;
  std::vector<std::string> extra_args;
  std::string input;   // file name in the working directory
  std::string output;  // file name in the working directory
  bool checks_images = false;
};

std::vector<std::string> pandoc_arguments(const Pass& pass, bool own_sandbox, const std::filesystem::path& directory) {
  std::vector<std::string> argv;
  if (own_sandbox) argv.emplace_back("--sandbox");
  argv.insert(argv.end(), {"--from", pass.from, "--to", pass.to});
  argv.insert(argv.end(), pass.extra_args.begin(), pass.extra_args.end());
  argv.insert(argv.end(), {"--output", child_path(directory, pass.output), child_path(directory, pass.input)});
  return argv;
}

// The refusal's own line, when pandoc stopped on a refused image.
std::string image_refusal(const std::string& text) {
  const auto start = text.find(kImageRefusal);
  if (start == std::string::npos) return {};
  const auto end = text.find('\n', start);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (line.size() > kMessageLimit) line = line.substr(0, kMessageLimit) + "...";
  return line;
}

void run_pass(const Pass& pass, bool own_sandbox, const PandocRun& run, const PandocPrograms& programs,
              const std::filesystem::path& directory, std::chrono::milliseconds time_left) {
  const auto output_path = directory / pass.output;
  ConversionChild child = pandoc_child(programs, pandoc_arguments(pass, own_sandbox, directory), directory);
  utils::ProcessSpec& spec = child.spec;
  spec.timeout = time_left;
  // One byte over the cap stops the writer (SIGXFSZ), so a runaway output
  // never fills the disk and is told apart from one that just fits.
  spec.limits.file_size_bytes = run.limits.max_output_bytes + 1;
  spec.limits.memory_bytes = run.limits.memory_bytes;
  spec.output_limit = kStderrLimit;

  const utils::ProcessOutcome outcome = run_conversion_child(std::move(spec), directory, child.data_paths);
  if (outcome.timed_out) {
    throw DocumentError("pandoc did not finish within " + describe_time_limit(run.limits.time_limit));
  }
  // The child owns the directory: the size is of the file itself, never of
  // what a link there names.
  const bool too_large = host::runtime::run_blocking(host::runtime::Lane::conversion, [&] {
    std::error_code error;
    const auto status = std::filesystem::symlink_status(output_path, error);
    return !error && std::filesystem::is_regular_file(status) &&
           std::filesystem::file_size(output_path, error) > run.limits.max_output_bytes && !error;
  });
  if (outcome.signal == SIGXFSZ || too_large) {
    throw DocumentError("pandoc's output exceeds " + std::to_string(run.limits.max_output_bytes) + " bytes");
  }
  if (outcome.exit_code != 0) {
    if (pass.checks_images) {
      if (std::string refusal = image_refusal(outcome.stderr_text); !refusal.empty()) throw DocumentError(refusal);
    }
    std::string message = last_message(outcome.stderr_text);
    if (message.empty()) {
      message = outcome.signal != 0 ? "stopped by signal " + std::to_string(outcome.signal)
                                    : "exit code " + std::to_string(outcome.exit_code);
    }
    throw DocumentError("pandoc failed: " + message);
  }
}

}  // namespace

ConversionChild pandoc_child(const PandocPrograms& programs, std::vector<std::string> arguments,
                             const std::filesystem::path& directory) {
  ConversionChild child;
  child.spec.argv = std::move(arguments);
  child.spec.argv.insert(child.spec.argv.begin(), programs.pandoc.string());
  // pandoc reads hostile documents: nothing of the server's environment.
  child.spec.environment =
      std::vector<std::string>{"HOME=" + child_path(directory, ""), "LANG=C.UTF-8", "PATH=/usr/bin"};
  child.data_paths = {std::string(kPandocDataPath)};
  return child;
}

std::string run_pandoc(std::string_view input, const PandocRun& run, const PandocPrograms& programs) {
  const bool own_sandbox = run.isolation == PandocIsolation::sandbox;
  const bool installed = host::runtime::run_blocking(host::runtime::Lane::conversion, [&] {
    std::error_code error;
    return std::filesystem::exists(programs.pandoc, error);
  });
  if (!installed) throw DocumentError("pandoc is not installed");
  // Without pandoc's own sandbox only the confinement keeps the writer from
  // the host's files and the network.
  if (!own_sandbox && !conversion_children_confined()) {
    throw DocumentError("pandoc cannot write this format here: conversion children cannot be confined on this machine");
  }

  const host::runtime::FairQueue::Unit running = conversion_permits().acquire();
  const auto deadline = Clock::now() + run.limits.time_limit;
  auto time_left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  const TemporaryDirectory directory;
  write_file(directory.path() / "input", input);

  Pass pass{.from = run.from, .to = run.to, .extra_args = run.extra_args, .input = "input", .output = "output"};
  if (run.refuse_local_images) {
    // pandoc's own sandbox suffices to read and check: no writer fetches here.
    write_file(directory.path() / "images.lua", kImageFilter);
    const Pass check{.from = run.from,
                     .to = "json",
                     .extra_args = {"--lua-filter", child_path(directory.path(), "images.lua")},
                     .input = "input",
                     .output = "checked.json",
                     .checks_images = true};
    run_pass(check, true, run, programs, directory.path(), time_left());
    pass.from = "json";
    pass.input = "checked.json";
  }
  run_pass(pass, own_sandbox, run, programs, directory.path(), time_left());
  return read_child_output(directory.path() / pass.output, run.limits.max_output_bytes);
}

}  // namespace vesk::document
