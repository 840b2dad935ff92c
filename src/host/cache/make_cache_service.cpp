#include "host/cache/make_cache_service.hpp"

#include "host/cache/memory_cache.hpp"
#include "host/cache/redis_cache.hpp"

#include <stdexcept>
#include <string>

namespace vesk::host {

std::shared_ptr<CacheService> make_cache_service(const ConfigService& config) {
  const std::string redis_url = config.get_string("VESK_REDIS_URL");
  if (!redis_url.empty()) {
    try {
      return std::make_shared<RedisCache>(redis_url);
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("setting VESK_REDIS_URL: ") + e.what());
    }
  }
  MemoryCacheOptions options;
  const long max_bytes = config.get_int("VESK_CACHE_MAX_BYTES", static_cast<long>(options.max_bytes));
  if (max_bytes <= 0) throw std::invalid_argument("setting VESK_CACHE_MAX_BYTES must be a positive number of bytes");
  options.max_bytes = static_cast<std::size_t>(max_bytes);
  return std::make_shared<MemoryCache>(std::move(options));
}

}  // namespace vesk::host
