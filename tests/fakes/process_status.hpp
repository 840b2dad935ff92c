#pragma once
// What the kernel and the allocator report about this test process.

#include "host/runtime/allocator.hpp"

#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

// GCC ships no header declaring the sanitizer's own count.
#ifdef __SANITIZE_ADDRESS__
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vesk::fakes {

// A "<field>: <n> kB" line of /proc/self/status ("VmSize", "VmRSS", ...) in
// KiB; 0 when the field is missing.
inline long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// The process's resident bytes.
inline std::size_t resident_bytes() { return static_cast<std::size_t>(status_kib("VmRSS")) * 1024; }

// Bytes the program holds from the heap right now, freed memory not counted.
// Unlike the address space, this does not grow when the allocator reserves
// room for a thread, so it shows what the code itself allocated.
inline std::size_t heap_bytes_in_use() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  return host::runtime::allocated_bytes();
#endif
}

}  // namespace vesk::fakes
