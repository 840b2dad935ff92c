// The file system on a carrier: every call that goes to the disk waits on it with the carrier held,
// however it is spelled; only what computes a path, or reads a status already got, is free.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace vesk::github {
namespace fs = std::filesystem;

bool present(const fs::path& where) { return fs::exists(where); }  // expect: filesystem
void make_room(const fs::path& where) {
  std::error_code failed;
  fs::create_directories(where / "cache", failed);  // expect: filesystem
  fs::remove_all(where / "old", failed);  // expect: filesystem
}
std::uintmax_t count(const fs::path& where) {
  std::uintmax_t found = 0;
  for (const auto& entry : fs::directory_iterator(where)) {  // expect: filesystem
    if (entry.is_regular_file()) ++found;  // expect: filesystem
  }
  return found;
}
fs::directory_entry looked_up(const fs::path& where) { return fs::directory_entry(where); }  // expect: filesystem
// Only computing: a path's parts, a status already in hand.
fs::path sibling(const fs::path& where) { return where.parent_path() / where.filename().replace_extension(".bak"); }
bool was_directory(fs::file_status status) { return fs::is_directory(status); }

// The C library's calls underneath.
bool posix_present(const char* where) {
  struct stat seen {};
  return ::stat(where, &seen) == 0;  // expect: filesystem
}
void posix_tidy(const char* where) {
  ::unlink(where);  // expect: filesystem
  if (DIR* listing = ::opendir("/tmp")) ::closedir(listing);  // expect: filesystem
}

// Streams and stdio writing a file.
void streams(const std::string& where) {
  std::ofstream(where) << "written";  // expect: io
  std::ifstream in(where);  // expect: io
  if (std::FILE* out = std::fopen(where.c_str(), "w")) {  // expect: io
    std::fputs("written", out);  // expect: io
    std::fclose(out);  // expect: io
  }
}
}  // namespace vesk::github
