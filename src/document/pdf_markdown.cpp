// PDF text through the vesk-pdf-text program: poppler's work on a hostile
// file (a content stream of gigabytes, drawing objects nested to no end)
// happens in a child with an address-space limit that is killed at the time
// limit, so it costs that child, never the server.

#include "document/conversion_child.hpp"
#include "document/conversion_permits.hpp"
#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "document/pdf_text/protocol.hpp"
#include "document/pdf_text_program.hpp"
#include "document/temporary_directory.hpp"
#include "host/logging.hpp"
#include "host/runtime/memory_budget.hpp"
#include "json/json.hpp"
#include "utils/process.hpp"

#include <algorithm>
#include <climits>
#include <csignal>
#include <fstream>

namespace vesk::document {
namespace {

// The reader's own refusal is one short line; poppler's notes before it are
// only for the debug log.
constexpr std::size_t kStderrLimit = 16 * 1024;

void write_input(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw DocumentError("Could not write the document to convert");
}

std::string describe_memory_limit(unsigned long bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::string pdf_to_markdown(std::string_view content, const MarkdownLimits& limits) {
  if (content.size() > static_cast<std::size_t>(INT_MAX)) throw DocumentError("The PDF is too large");
  const std::filesystem::path program = pdf_text_program();
  const host::runtime::FairQueue::Unit running = conversion_permits().acquire();
  const TemporaryDirectory directory;
  const auto input = directory.path() / "input.pdf";
  const auto output = directory.path() / "output.md";
  write_input(input, content);

  ConversionChild child =
      pdf_text_child(program, {child_path(directory.path(), "input.pdf"), std::to_string(limits.max_pdf_pages),
                               std::to_string(limits.max_output_bytes), child_path(directory.path(), "output.md")});
  utils::ProcessSpec& spec = child.spec;
  spec.timeout = limits.time_limit;
  spec.limits.memory_bytes = limits.memory_bytes;
  // The Markdown goes to a file, ended by a newline past the text cap at
  // most; stderr keeps the reader's reason, and only that is read while it
  // runs.
  spec.limits.file_size_bytes = limits.max_output_bytes + 1;
  spec.output_limit = kStderrLimit;

  // What the child may hand back on its pipes is counted before it is read:
  // refusing the room afterwards would free nothing. The text is counted by
  // its size as it is read in (read_child_output), so a PDF of a few pages
  // holds a few pages' room, whatever the cap, and converts within a small
  // host's budget.
  host::runtime::Permit held(host::runtime::HeldFor::conversion_output);
  held.grow(2 * kStderrLimit);  // stdout (unused) and stderr, each up to the cap

  utils::ProcessOutcome outcome = run_conversion_child(std::move(spec), directory.path(), child.data_paths);
  held.grow_to(outcome.stdout_text.capacity() + outcome.stderr_text.capacity());
  if (outcome.stderr_text.size() > kStderrLimit) outcome.stderr_text.resize(kStderrLimit);
  if (!outcome.stderr_text.empty()) host::logger("document")->debug("PDF reader: {}", outcome.stderr_text);
  if (outcome.timed_out) {
    throw DocumentError("Reading the PDF took longer than " + describe_time_limit(limits.time_limit));
  }
  if (outcome.exit_code == pdf_text::kRefused) {
    const std::string reason = last_line(outcome.stderr_text);
    throw DocumentError(reason.empty() ? "The PDF could not be read" : reason);
  }
  // An allocation that fails inside poppler ends the reader with abort().
  if (outcome.exit_code == pdf_text::kOutOfMemory ||
      (outcome.signal == SIGABRT && outcome.stderr_text.find("Out of memory") != std::string::npos)) {
    throw DocumentError("Reading the PDF needs more than " + describe_memory_limit(limits.memory_bytes) +
                        " of memory");
  }
  if (outcome.signal == SIGXFSZ) {
    throw DocumentError("The PDF's text exceeds " + std::to_string(limits.max_output_bytes) + " bytes");
  }
  if (outcome.exit_code != 0) {
    throw DocumentError("The PDF could not be read: the reader stopped with " +
                        (outcome.signal != 0 ? "signal " + std::to_string(outcome.signal)
                                             : "exit code " + std::to_string(outcome.exit_code)));
  }
  // Counted as it is read in: past the memory budget the conversion answers 503.
  std::string text = read_child_output(output, limits.max_output_bytes + 1);
  if (text.size() > limits.max_output_bytes || json::string_literal_size(text) - 2 > limits.max_output_bytes) {
    throw DocumentError("The PDF's text exceeds " + std::to_string(limits.max_output_bytes) + " bytes");
  }
  return text;
}

}  // namespace vesk::document
