#pragma once
// Where the PDF reader program (pdf_text/) is: next to the running executable,
// as the build and an installation place it beside the server; failing that,
// where this build tree made it, which is how test executables (each in a
// folder of its own) find it.

#include <filesystem>

namespace vesk::document {

// DocumentError when neither place holds it.
[[nodiscard]] std::filesystem::path pdf_text_program();

}  // namespace vesk::document
