#pragma once
// Every connection, file and outbound call takes a descriptor, and the soft
// limit a process starts with is often far below what the system allows.

#include <cstdint>

namespace vesk::server {

// Raises the soft limit on open files to the hard limit and logs the result;
// returns the soft limit now in force (0 when it cannot be read).
std::uint64_t raise_open_files_limit();

}  // namespace vesk::server
