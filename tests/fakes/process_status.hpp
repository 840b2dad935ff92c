#pragma once
// What the kernel reports about this test process (/proc/self/status).

#include <fstream>
#include <string>
#include <string_view>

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

}  // namespace vesk::fakes
