#include "document/pdf_text_program.hpp"

#include "document/errors.hpp"
#include "document/pdf_text/protocol.hpp"

#include <system_error>

namespace vesk::document {

std::filesystem::path pdf_text_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = self.parent_path() / pdf_text::kProgramName;
    if (std::filesystem::is_regular_file(beside, error)) return beside;
  }
#ifdef VESK_PDF_TEXT_BUILD_PATH
  const std::filesystem::path built(VESK_PDF_TEXT_BUILD_PATH);
  if (std::filesystem::is_regular_file(built, error)) return built;
#endif
  throw DocumentError(std::string("The PDF reader ") + pdf_text::kProgramName +
                      " is not installed next to the server");
}

}  // namespace vesk::document
