#pragma once
// Whether each converter can run as a conversion runs it (confined, as the
// conversion user, with its data files): a program the conversion user cannot
// reach, say below a private home folder, otherwise shows only when a caller's
// document fails. The server checks once at start and says so at warning level.

#include "utils/process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::document {

// A run of a converter that must end with `exit_code`, its arguments chosen so
// that it reads no document.
struct ConverterProbe {
  std::string name;  // as the log names it
  utils::ProcessSpec spec;
  std::vector<std::string> data_paths;
  int exit_code = 0;
};

// Why the probe's converter cannot run; none when it ran and ended as expected.
[[nodiscard]] std::optional<std::string> converter_fault(const ConverterProbe& probe);

// pandoc's and the PDF reader's probes.
[[nodiscard]] std::vector<ConverterProbe> converter_probes();

// Runs every probe and logs, at warning level, each converter that cannot run and why.
void check_converters(const std::vector<ConverterProbe>& probes = converter_probes());

}  // namespace vesk::document
