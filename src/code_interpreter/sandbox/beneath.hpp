#pragma once
// File access below one directory that nothing inside it can redirect: the
// sandbox owns the directory's contents, so every link in it is distrusted.

#include "code_interpreter/sandbox/sandbox.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::code_interpreter::sandbox {

// `relative` split at "/", empty and "." parts dropped. Throws
// std::invalid_argument for a ".." part: nothing may climb out.
[[nodiscard]] std::string clean_relative_path(std::string_view relative);

// Opens `relative` below the directory `root_fd` with `flags`, following no
// symbolic link on the way and never leaving the tree. -1 with errno set.
[[nodiscard]] int open_beneath(int root_fd, const std::string& relative, int flags, int mode = 0);

// Reads a regular file below `root_fd`; kNotAFile for links, directories,
// devices and missing files; kTooLarge when it holds more than `max_bytes`.
[[nodiscard]] FileContent read_beneath(int root_fd, const std::string& relative, std::uint64_t max_bytes);

// Creates `relative` and its parents below `root_fd` (mode 0755), owned by
// `uid`/`gid` when those are not -1. Throws std::system_error.
void make_dirs_beneath(int root_fd, const std::string& relative, int uid, int gid);

// Removes everything inside the directory `dir_fd`, however deep the tree,
// with two descriptors open and no path longer than one name: the entries of
// each sub-directory are moved up into `dir_fd` before it is removed, so each
// entry is moved once. Links are removed, never followed. Throws
// std::system_error when an entry cannot be removed.
void remove_contents_beneath(int dir_fd);

// Writes a new file below `root_fd`; fails when it exists. Throws std::system_error.
void write_new_file_beneath(int root_fd, const std::string& relative, std::string_view data, int uid, int gid);
// The same, its bytes written to the file piece by piece as `writer` makes
// them; what `writer` throws is thrown, the file left as far as it came.
void write_new_file_beneath(int root_fd, const std::string& relative, const FileWriter& writer, int uid, int gid);

}  // namespace vesk::code_interpreter::sandbox
