#pragma once
// Whether each converter can run as a conversion runs it (confined, as the
// conversion user, with the environment and data files a conversion gives
// it): a program the conversion user cannot reach, say below a private home
// folder, otherwise shows only when a caller's document fails. The server
// checks once at start and says so at warning level.

#include "document/conversion_child.hpp"
#include "document/pandoc.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::document {

// A run of a converter that must end with `exit_code`, its arguments chosen so
// that it reads no document.
struct ConverterProbe {
  std::string name;  // as the log names it
  // The child in a working directory of the check's own, built as the
  // converter's conversions build theirs.
  std::function<ConversionChild(const std::filesystem::path& directory)> child;
  int exit_code = 0;
};

// Why the probe's converter cannot run; none when it ran and ended as expected.
[[nodiscard]] std::optional<std::string> converter_fault(const ConverterProbe& probe);

// pandoc's (the one of `programs`) and the PDF reader's probes.
[[nodiscard]] std::vector<ConverterProbe> converter_probes(const PandocPrograms& programs = {});

// Runs every probe and logs, at warning level, each converter that cannot run and why.
void check_converters(const std::vector<ConverterProbe>& probes = converter_probes());

}  // namespace vesk::document
