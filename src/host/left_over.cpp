#include "host/left_over.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <system_error>

#include <sys/types.h>
#include <unistd.h>

namespace vesk::host {

std::string owned_name_prefix(std::string_view kind) {
  return std::string(kind) + std::to_string(::getpid()) + "-";
}

bool left_by_ended_process(std::string_view name, std::string_view kind) {
  if (!name.starts_with(kind)) return false;
  name.remove_prefix(kind.size());
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  if (error != std::errc() || end != name.data() + dash || pid <= 0) return false;
  if (pid == ::getpid()) return false;
  // EPERM: a process of another user holds that id, alive.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::vector<std::filesystem::path> left_over_entries(const std::filesystem::path& directory, std::string_view kind) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    if (left_by_ended_process(it->path().filename().string(), kind)) found.push_back(it->path());
  }
  return found;
}

}  // namespace vesk::host
