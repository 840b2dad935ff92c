#pragma once
// A private (0700) working directory that is removed with everything in it
// when the object goes, however the work ended.

#include <filesystem>

namespace vesk::document {

class TemporaryDirectory {
 public:
  // Throws DocumentError when no directory can be made.
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::document
