#include "server/open_files_limit.hpp"

#include "host/logging.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace vesk::server {

std::uint64_t raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const auto log = host::logger("server");
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else {
      log->warn("cannot raise the open-files limit from {} to {}: {}", limit.rlim_cur, limit.rlim_max,
                std::strerror(errno));
    }
  }
  log->info("open-files limit: {}", limit.rlim_cur);
  return limit.rlim_cur;
}

}  // namespace vesk::server
