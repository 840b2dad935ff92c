#include "document/temporary_directory.hpp"

#include "document/errors.hpp"
#include "host/left_over.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/detached_step.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <stdlib.h>

namespace vesk::document {

namespace {

constexpr std::string_view kKind = "vesk-document-";

std::filesystem::path temporary_base() {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : base;
}

}  // namespace

// A conversion runs on a fiber: making and removing the directory wait for the disk, so they
// run on the conversion lane (in place where no fiber runs).
TemporaryDirectory::TemporaryDirectory() {
  path_ = host::runtime::run_blocking(host::runtime::Lane::conversion, [] {
    // Named for this process, so that a server starting after a crash can tell it is left over.
    std::string pattern = (temporary_base() / (host::owned_name_prefix(kKind) + "XXXXXX")).string();
    // mkdtemp creates the directory with mode 0700: no other user sees the files.
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw DocumentError(std::string("Could not create a working directory: ") + std::strerror(errno));
    }
    return std::filesystem::path(pattern);
  });
}

TemporaryDirectory::~TemporaryDirectory() {
  // Runs while an error may be on its way out, and after the requester may have gone: detached,
  // so the removal still happens, and a failed one is logged and never replaces that error.
  host::runtime::try_detached("removing a conversion's working directory", [&] {
    host::runtime::run_blocking(host::runtime::Lane::conversion, [&] {
      std::error_code error;
      std::filesystem::remove_all(path_, error);
      if (error) {
        host::logger("document")->warn("Could not remove the working directory {}: {}", path_.string(),
                                       error.message());
      }
    });
  });
}

std::size_t TemporaryDirectory::remove_left_over() {
  return host::runtime::run_blocking(host::runtime::Lane::conversion, [] {
    std::size_t removed = 0;
    for (const auto& path : host::left_over_entries(temporary_base(), kKind)) {
      std::error_code error;
      std::filesystem::remove_all(path, error);
      if (error) {
        host::logger("document")->warn("Could not remove the left-over working directory {}: {}", path.string(),
                                       error.message());
      } else {
        ++removed;
      }
    }
    return removed;
  });
}

}  // namespace vesk::document
