#pragma once
// Scratch things a server makes for its work (run directories, control
// groups, conversion directories) carry the id of the process that made them
// in their names: "<kind><pid>-<anything>". A server starting after a crash
// can then tell what a dead server left behind, and remove it, from what a
// live one on the same machine is still using, and leaves alone whatever does
// not carry such a name.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host {

// "<kind><this process's id>-": the start of the names this process gives.
[[nodiscard]] std::string owned_name_prefix(std::string_view kind);

// Whether `name` is "<kind><pid>-<anything>" with no process of that id
// running. A process of that id, whoever's, counts as the owner alive.
[[nodiscard]] bool left_by_ended_process(std::string_view name, std::string_view kind);

// The entries of `directory` (not followed into) whose names were left by
// ended processes; none when it cannot be read.
[[nodiscard]] std::vector<std::filesystem::path> left_over_entries(const std::filesystem::path& directory,
                                                                   std::string_view kind);

}  // namespace vesk::host
