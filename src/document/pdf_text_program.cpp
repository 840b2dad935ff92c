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

ConversionChild pdf_text_child(const std::filesystem::path& program, std::vector<std::string> arguments) {
  ConversionChild child;
  child.spec.argv = std::move(arguments);
  child.spec.argv.insert(child.spec.argv.begin(), program.string());
  child.spec.environment = std::vector<std::string>{"LANG=C.UTF-8"};
  child.data_paths = {"/usr/share/poppler"};
  return child;
}

}  // namespace vesk::document
