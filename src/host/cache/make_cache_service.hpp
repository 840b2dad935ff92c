#pragma once

#include "host/cache/cache_service.hpp"
#include "host/config_service.hpp"

#include <memory>

namespace vesk::host {

// Settings read:
//   VESK_REDIS_URL        redis://[user:password@]host[:port][/db]; when set,
//                         the cache is that Redis, shared by every process.
//   VESK_CACHE_MAX_BYTES  byte budget of the in-process cache used otherwise
//                         (default 268435456, i.e. 256 MiB).
// A bad value throws std::invalid_argument naming the setting.
[[nodiscard]] std::shared_ptr<CacheService> make_cache_service(const ConfigService& config);

}  // namespace vesk::host
