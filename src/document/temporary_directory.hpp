#pragma once
// A private (0700) working directory that is removed with everything in it
// when the object goes, however the work ended.

#include <cstddef>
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

  // Removes the working directories that servers which ended without
  // cleaning up (a crash, kill -9) left in the temporary directory; answers
  // how many. Those of live servers stay.
  static std::size_t remove_left_over();

 private:
  std::filesystem::path path_;
};

}  // namespace vesk::document
