// One behaviour suite for every cache backend: whatever the deployment mode,
// callers must see the same cache.

#include "fakes/comes_true.hpp"
#include "host/cache/cache_service.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/cache/redis_cache.hpp"
#include "host/cache/test_redis.hpp"
#include "host/store/store_cache.hpp"
#include "host/store/test_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::host {
namespace {

using namespace std::chrono_literals;

// In-process cache on a clock the test moves, so expiry needs no waiting.
class MemoryBackend {
 public:
  static constexpr const char* kName = "Memory";

  MemoryBackend() {
    MemoryCacheOptions options;
    options.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns_.load())); };
    cache_ = std::make_unique<MemoryCache>(std::move(options));
  }
  [[nodiscard]] bool available() const { return true; }
  CacheService& cache() { return *cache_; }
  [[nodiscard]] std::string key(const std::string& name) const { return name; }
  // Lets `ttl` pass and answers whether `done` then holds.
  bool after(std::chrono::seconds ttl, const std::function<bool()>& done) {
    now_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(ttl).count();
    return done();
  }

 private:
  std::atomic<long long> now_ns_{std::chrono::nanoseconds(1h).count()};
  std::unique_ptr<MemoryCache> cache_;
};

// The real Redis; expiry happens in real time, so `after` polls.
template <bool kUseGetdel>
class RedisBackendT {
 public:
  static constexpr const char* kName = kUseGetdel ? "Redis" : "RedisTransaction";

  RedisBackendT() {
    if (const auto url = testing::test_redis_url()) {
      RedisCacheOptions options;
      options.use_getdel = kUseGetdel;
      cache_ = std::make_unique<RedisCache>(*url, options);
    }
  }
  [[nodiscard]] bool available() const { return cache_ != nullptr; }
  CacheService& cache() { return *cache_; }
  [[nodiscard]] std::string key(const std::string& name) const {
    return prefix_ + kName + ":" + name;
  }
  bool after(std::chrono::seconds ttl, const std::function<bool()>& done) {
    return vesk::testing::comes_true(done, ttl + 60s);
  }

 private:
  std::string prefix_ = testing::fresh_key_prefix();
  std::unique_ptr<RedisCache> cache_;
};
using RedisBackend = RedisBackendT<true>;
// Servers without GETDEL: single-use values go through MULTI/EXEC.
using RedisTransactionBackend = RedisBackendT<false>;

// The cache kept in the host store, on a clock the test moves; PostgreSQL
// only with VESK_TEST_DATABASE_URL.
template <store::Backend kBackend>
class StoreBackendT {
 public:
  static constexpr const char* kName = kBackend == store::Backend::kSqlite ? "StoreSqlite" : "StorePostgresql";

  StoreBackendT() {
    if (kBackend == store::Backend::kPostgresql && !store::testing::postgres_url()) return;
    store_ = std::make_unique<store::testing::TestStore>(kBackend);
    database_ = store_->open();
    cache_ = std::make_unique<store::StoreCache>(*database_, clock_.clock());
  }
  [[nodiscard]] bool available() const { return cache_ != nullptr; }
  CacheService& cache() { return *cache_; }
  [[nodiscard]] std::string key(const std::string& name) const { return name; }
  bool after(std::chrono::seconds ttl, const std::function<bool()>& done) {
    clock_.advance(ttl);
    return done();
  }

 private:
  store::testing::ManualClock clock_;
  std::unique_ptr<store::testing::TestStore> store_;
  std::unique_ptr<store::Database> database_;
  std::unique_ptr<store::StoreCache> cache_;
};
using StoreSqliteBackend = StoreBackendT<store::Backend::kSqlite>;
using StorePostgresqlBackend = StoreBackendT<store::Backend::kPostgresql>;

template <class Backend>
class CacheBehaviourTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!backend_.available()) GTEST_SKIP() << "VESK_TEST_REDIS_URL or VESK_TEST_DATABASE_URL is not set";
  }
  CacheService& cache() { return backend_.cache(); }
  std::string key(const std::string& name) { return backend_.key(name); }

  Backend backend_;
};

struct BackendNames {
  template <class Backend>
  static std::string GetName(int) {
    return Backend::kName;
  }
};
using Backends = ::testing::Types<MemoryBackend, RedisBackend, RedisTransactionBackend, StoreSqliteBackend,
                                  StorePostgresqlBackend>;
TYPED_TEST_SUITE(CacheBehaviourTest, Backends, BackendNames);

TYPED_TEST(CacheBehaviourTest, SetGetRemoveAndGetAndDelete) {
  auto& cache = this->cache();
  const std::string k = this->key("basic");

  EXPECT_EQ(cache.get(k), std::nullopt);
  EXPECT_FALSE(cache.remove(k));
  EXPECT_EQ(cache.get_and_delete(k), std::nullopt);

  cache.set(k, "one");
  EXPECT_EQ(cache.get(k), "one");
  EXPECT_EQ(cache.get(k), "one") << "reading must not consume";
  cache.set(k, "two");
  EXPECT_EQ(cache.get(k), "two");
  EXPECT_TRUE(cache.remove(k));
  EXPECT_EQ(cache.get(k), std::nullopt);
  EXPECT_FALSE(cache.remove(k));

  cache.set(k, "single-use", 300s);
  EXPECT_EQ(cache.get_and_delete(k), "single-use");
  EXPECT_EQ(cache.get_and_delete(k), std::nullopt);
  EXPECT_EQ(cache.get(k), std::nullopt);
}

TYPED_TEST(CacheBehaviourTest, TimeToLiveExpiresOnlyEntriesThatHaveOne) {
  auto& cache = this->cache();
  const std::string expiring = this->key("ttl:expiring");
  const std::string forever = this->key("ttl:forever");
  const std::string made_permanent = this->key("ttl:made-permanent");
  const std::string single_use = this->key("ttl:single-use");

  // Written before `expiring`, so it has expired whenever `expiring` has.
  cache.set(single_use, "s", 1s);
  cache.set(expiring, "e", 1s);
  cache.set(forever, "f");
  // Writing again without a time-to-live removes the earlier one.
  cache.set(made_permanent, "p", 1s);
  cache.set(made_permanent, "p2");
  EXPECT_EQ(cache.get(expiring), "e");

  ASSERT_TRUE(this->backend_.after(1s, [&] { return !cache.get(expiring).has_value(); }))
      << "entry with a 1 s time-to-live never expired";
  EXPECT_EQ(cache.get_and_delete(single_use), std::nullopt);
  EXPECT_FALSE(cache.remove(expiring));
  EXPECT_EQ(cache.get(forever), "f");
  EXPECT_EQ(cache.get(made_permanent), "p2");
}

TYPED_TEST(CacheBehaviourTest, RefusesTimeToLiveBelowOneSecond) {
  auto& cache = this->cache();
  const std::string k = this->key("bad-ttl");
  cache.set(k, "kept");
  for (const auto ttl : {0s, -5s}) {
    SCOPED_TRACE(ttl.count());
    EXPECT_THROW(cache.set(k, "new", ttl), std::invalid_argument);
  }
  EXPECT_EQ(cache.get(k), "kept");
}

TYPED_TEST(CacheBehaviourTest, ValuesAndKeysRoundTripByteExact) {
  std::string every_byte;
  for (int i = 0; i < 256 * 4096; ++i) every_byte += static_cast<char>(i % 256);
  const struct Case {
    const char* name;
    std::string key_suffix;
    std::string value;
  } kCases[] = {
      {"empty value", "empty", ""},
      {"only NUL", "nul", std::string("\0", 1)},
      {"NUL inside", "nul-inside", std::string("a\0b\0", 4)},
      {"non-UTF-8 bytes", "raw", std::string("\xff\xfe\x80\x00\x01", 5)},
      {"UTF-8 text", "utf8", "Grüße, 世界 ✓ \xF0\x9F\x99\x82"},
      {"UTF-8 key", "ключ:キー", "v"},
      {"NUL in key", std::string("k\0ey", 4), "v"},
      {"4 MiB of every byte", "big", every_byte},
  };
  auto& cache = this->cache();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string k = this->key("bytes:" + c.key_suffix);
    cache.set(k, c.value);
    const auto got = cache.get(k);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), c.value.size());
    EXPECT_TRUE(*got == c.value);
    EXPECT_EQ(cache.get_and_delete(k), c.value);
  }
}

TYPED_TEST(CacheBehaviourTest, BuiltKeysWithColonsOrAbsentPartsStayApart) {
  auto& cache = this->cache();
  const std::string prefix = this->key("");
  const std::string keys[] = {
      prefix + CacheService::build_key({"a:b", "c"}),
      prefix + CacheService::build_key({"a", "b:c"}),
      prefix + CacheService::build_key({"a", std::nullopt}),
      prefix + CacheService::build_key({"a", "\\N"}),
      prefix + CacheService::build_key({"a", ""}),
  };
  for (std::size_t i = 0; i < std::size(keys); ++i) cache.set(keys[i], std::to_string(i));
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(cache.get_and_delete(keys[i]), std::to_string(i));
  }
}

TYPED_TEST(CacheBehaviourTest, ConcurrentGetAndDeleteHasExactlyOneWinner) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  auto& cache = this->cache();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string k = this->key("race:" + std::to_string(round));
    const std::string value = "state-" + std::to_string(round);
    cache.set(k, value, 300s);
    std::latch start(kThreads);
    std::atomic<int> winners{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (const auto got = cache.get_and_delete(k)) {
          ++winners;
          if (*got != value) ++wrong;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
  }
}

TYPED_TEST(CacheBehaviourTest, CompareAndSetStoresOnlyOverTheExpectedValue) {
  const struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: no entry
    std::optional<std::string> expected;
    bool stored;
  } kCases[] = {
      {"absent, none expected", std::nullopt, std::nullopt, true},
      {"present, none expected", "a", std::nullopt, false},
      {"empty value is an entry", "", std::nullopt, false},
      {"present, that value expected", "a", "a", true},
      {"present, another value expected", "a", "ab", false},
      {"absent, empty value expected", std::nullopt, "", false},
      {"binary value expected", std::string("x\0\xff", 3), std::string("x\0\xff", 3), true},
  };
  auto& cache = this->cache();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string k = this->key(std::string("cas:") + c.name);
    if (c.before) cache.set(k, *c.before);
    EXPECT_EQ(cache.compare_and_set(k, c.expected, "new"), c.stored);
    EXPECT_EQ(cache.get(k), c.stored ? std::optional<std::string>("new") : c.before);
  }
  const std::string k = this->key("cas:ttl");
  EXPECT_THROW((void)cache.compare_and_set(k, std::nullopt, "v", 0s), std::invalid_argument);
  EXPECT_EQ(cache.get(k), std::nullopt);
  ASSERT_TRUE(cache.compare_and_set(k, std::nullopt, "v", 1s));
  ASSERT_TRUE(this->backend_.after(1s, [&] { return !cache.get(k).has_value(); }))
      << "a value stored with a time-to-live never expired";
  EXPECT_TRUE(cache.compare_and_set(k, std::nullopt, "again")) << "an expired entry is no entry";
}

TYPED_TEST(CacheBehaviourTest, ConcurrentAppendsThroughCompareAndSetLoseNothing) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 10;
  auto& cache = this->cache();
  const std::string k = this->key("cas:append");
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        const std::string item = "<" + std::to_string(t) + "." + std::to_string(i) + ">";
        for (;;) {
          const auto current = cache.get(k);
          if (cache.compare_and_set(k, current, current.value_or("") + item)) break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string all = cache.get(k).value_or("");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string item = "<" + std::to_string(t) + "." + std::to_string(i) + ">";
      EXPECT_NE(all.find(item), std::string::npos) << item << " was lost";
    }
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '<'), kThreads * kPerThread);
}

}  // namespace
}  // namespace vesk::host
