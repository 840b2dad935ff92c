#include "document/temporary_directory.hpp"

#include "document/errors.hpp"
#include "host/logging.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace vesk::document {

TemporaryDirectory::TemporaryDirectory() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) base = "/tmp";
  std::string pattern = (base / "vesk-document-XXXXXX").string();
  // mkdtemp creates the directory with mode 0700: no other user sees the files.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw DocumentError(std::string("Could not create a working directory: ") + std::strerror(errno));
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // Runs while an error may be on its way out: a failed removal is logged and
  // never replaces that error.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if (error) {
    host::logger("document")->warn("Could not remove the working directory {}: {}", path_.string(), error.message());
  }
}

}  // namespace vesk::document
