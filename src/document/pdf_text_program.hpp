#pragma once
// Where the PDF reader program (pdf_text/) is: next to the running executable,
// as the build and an installation place it beside the server; failing that,
// where this build tree made it, which is how test executables (each in a
// folder of its own) find it. And how every run of it is started.

#include "document/conversion_child.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::document {

// DocumentError when neither place holds it.
[[nodiscard]] std::filesystem::path pdf_text_program();

// The reader `program` with `arguments` after it, as every run starts it: its
// whole environment and the data files it reads (poppler's encoding tables,
// for text in CJK and other non-Latin fonts). Time and resource limits are
// the caller's.
[[nodiscard]] ConversionChild pdf_text_child(const std::filesystem::path& program, std::vector<std::string> arguments);

}  // namespace vesk::document
