#include "host/cache/make_cache_service.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/cache/redis_cache.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vesk::host {
namespace {

TEST(MakeCacheServiceTest, InProcessByDefaultWithTheConfiguredBudget) {
  auto cache = make_cache_service(ConfigService({{"VESK_CACHE_MAX_BYTES", "1000"}}, false));
  ASSERT_NE(dynamic_cast<MemoryCache*>(cache.get()), nullptr);
  EXPECT_THROW(cache->set("k", std::string(1000, 'x')), CacheError);

  auto default_budget = make_cache_service(ConfigService({}, false));
  ASSERT_NE(dynamic_cast<MemoryCache*>(default_budget.get()), nullptr);
  default_budget->set("k", std::string(1 << 20, 'x'));
  EXPECT_TRUE(default_budget->get("k").has_value());
}

TEST(MakeCacheServiceTest, RedisWhenItsUrlIsSet) {
  // Opening the connection waits for first use, so no server is needed here.
  auto cache = make_cache_service(ConfigService({{"VESK_REDIS_URL", "redis://127.0.0.1:1/0"}}, false));
  EXPECT_NE(dynamic_cast<RedisCache*>(cache.get()), nullptr);
}

TEST(MakeCacheServiceTest, BadSettingsFailNamingTheSetting) {
  const struct Case {
    const char* name;
    const char* value;
    const char* setting;
  } kCases[] = {
      {"VESK_CACHE_MAX_BYTES", "0", "VESK_CACHE_MAX_BYTES"},
      {"VESK_CACHE_MAX_BYTES", "-5", "VESK_CACHE_MAX_BYTES"},
      {"VESK_CACHE_MAX_BYTES", "lots", "VESK_CACHE_MAX_BYTES"},
      {"VESK_REDIS_URL", "rediss://app:hunter2@cache:6380", "VESK_REDIS_URL"},
      {"VESK_REDIS_URL", "cache:6379", "VESK_REDIS_URL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    try {
      (void)make_cache_service(ConfigService({{c.name, c.value}}, false));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.setting), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vesk::host
