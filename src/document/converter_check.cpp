#include "document/converter_check.hpp"

#include "document/conversion_child.hpp"
#include "document/errors.hpp"
#include "document/pandoc.hpp"
#include "document/pdf_text/protocol.hpp"
#include "document/pdf_text_program.hpp"
#include "document/temporary_directory.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"

namespace vesk::document {

std::optional<std::string> converter_fault(const ConverterProbe& probe) {
  try {
    const TemporaryDirectory directory;
    ConversionChild child = probe.child(directory.path());
    child.spec.timeout = std::chrono::seconds(30);
    child.spec.output_limit = 4096;
    const auto outcome = run_conversion_child(std::move(child.spec), directory.path(), child.data_paths);
    if (outcome.timed_out) return "it did not end within 30 s";
    if (outcome.exit_code == probe.exit_code) return std::nullopt;
    const std::string said = last_line(outcome.stderr_text);
    return (outcome.signal != 0 ? "it was stopped by signal " + std::to_string(outcome.signal)
                                : "it ended with exit code " + std::to_string(outcome.exit_code)) +
           (said.empty() ? std::string() : ": " + said);
  } catch (const ConversionUnavailable& unavailable) {
    return unavailable.cause();
  } catch (const std::exception& error) {
    return error.what();
  }
}

std::vector<ConverterProbe> converter_probes(const PandocPrograms& programs) {
  std::vector<ConverterProbe> probes;
  probes.push_back({.name = "pandoc (DOCX and Markdown conversions)",
                    .child = [programs](const std::filesystem::path& directory) {
                      return pandoc_child(programs, {"--version"}, directory);
                    },
                    .exit_code = 0});
  try {
    // Without its arguments the reader reads nothing and ends with its usage code.
    // Looking for it waits on the disk: on the conversion lane, as a conversion looks.
    const auto reader = host::runtime::run_blocking(host::runtime::Lane::conversion, [] { return pdf_text_program(); });
    probes.push_back({.name = "the PDF reader",
                      .child = [reader](const std::filesystem::path&) { return pdf_text_child(reader, {}); },
                      .exit_code = pdf_text::kUsage});
  } catch (const DocumentError& missing) {
    host::logger("document")->warn("Conversions: {}: PDF conversions will fail", missing.what());
  }
  return probes;
}

void check_converters(const std::vector<ConverterProbe>& probes) {
  for (const auto& probe : probes) {
    if (auto fault = converter_fault(probe)) {
      host::logger("document")->warn("Conversions: {} cannot run as conversions run it ({}): its conversions will be "
                                     "answered as the server's failure",
                                     probe.name, *fault);
    }
  }
}

}  // namespace vesk::document
