#include "host/runtime/open_files_split.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kLeastReserve = 128;
constexpr std::size_t kLeastSide = 16;

}  // namespace

OpenFilesSplit split_open_files(std::size_t limit) noexcept {
  OpenFilesSplit split;
  split.reserve = std::max(kLeastReserve, limit / 16);
  const std::size_t rest = limit > split.reserve ? limit - split.reserve : 0;
  split.connections = std::max(kLeastSide, rest * 3 / 5);
  split.outbound = std::max(kLeastSide, rest > split.connections ? rest - split.connections : 0);
  return split;
}

std::optional<std::size_t> open_files_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace vesk::host::runtime
