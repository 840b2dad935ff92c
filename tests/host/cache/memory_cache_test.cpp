#include "host/cache/memory_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vesk::host {
namespace {

using namespace std::chrono_literals;

class MemoryCacheTest : public ::testing::Test {
 protected:
  std::unique_ptr<MemoryCache> make(std::size_t max_bytes, std::size_t shards) {
    MemoryCacheOptions options;
    options.max_bytes = max_bytes;
    options.shards = shards;
    options.now = [this] { return std::chrono::steady_clock::time_point(now_); };
    return std::make_unique<MemoryCache>(std::move(options));
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

  std::chrono::nanoseconds now_{1h};
};

TEST_F(MemoryCacheTest, EntryExpiresExactlyAtItsDeadlineAndReadsDoNotExtendIt) {
  auto cache = make(1 << 20, 4);
  cache->set("k", "v", 10s);
  advance(10s - 1ns);
  EXPECT_EQ(cache->get("k"), "v");
  advance(1ns);
  EXPECT_EQ(cache->get("k"), std::nullopt);
  EXPECT_EQ(cache->bytes_used(), 0u) << "an expired entry found on read is dropped";
}

TEST_F(MemoryCacheTest, LeastRecentlyUsedEntryIsEvictedFirst) {
  const std::size_t one = MemoryCache::entry_charge(1, 100);
  auto cache = make(3 * one + one / 2, 1);
  const std::string value(100, 'x');
  cache->set("a", value);
  cache->set("b", value);
  cache->set("c", value);
  ASSERT_EQ(cache->get("a"), value);  // now "b" is the least recently used
  cache->set("d", value);

  EXPECT_EQ(cache->get("b"), std::nullopt);
  for (const char* k : {"a", "c", "d"}) EXPECT_TRUE(cache->get(k).has_value()) << k;
  EXPECT_EQ(cache->bytes_used(), 3 * one);
}

TEST_F(MemoryCacheTest, BudgetHoldsWhenEveryShardMustGiveWay) {
  // With many shards a new entry's own shard is often empty, so room must be
  // made in the others.
  const std::size_t one = MemoryCache::entry_charge(8, 1000);
  const std::size_t budget = 10 * one;
  auto cache = make(budget, 16);
  for (int i = 0; i < 1000; ++i) {
    char key[9];
    std::snprintf(key, sizeof key, "k%07d", i);
    cache->set(key, std::string(1000, 'v'));
    ASSERT_LE(cache->bytes_used(), budget) << "after " << key;
    ASSERT_TRUE(cache->get(key).has_value()) << "the entry just written was evicted: " << key;
  }
  EXPECT_EQ(cache->entry_count(), 10u);
}

TEST_F(MemoryCacheTest, ReplacingAndRemovingKeepByteAccountExact) {
  auto cache = make(1 << 20, 4);
  for (std::size_t size : {10u, 5000u, 0u, 300u}) cache->set("k", std::string(size, 'x'));
  EXPECT_EQ(cache->bytes_used(), MemoryCache::entry_charge(1, 300));
  cache->set("k", "with ttl", 5s);
  cache->set("k", "without");
  advance(1h);
  EXPECT_EQ(cache->get("k"), "without") << "an old time-to-live survived the rewrite";
  EXPECT_TRUE(cache->remove("k"));
  EXPECT_EQ(cache->bytes_used(), 0u);
  EXPECT_EQ(cache->entry_count(), 0u);
}

TEST_F(MemoryCacheTest, EntryLargerThanTheWholeBudgetIsRefusedAndOldValueKept) {
  auto cache = make(1000, 1);
  cache->set("k", "old");
  EXPECT_THROW(cache->set("k", std::string(1000, 'x')), CacheError);
  EXPECT_EQ(cache->get("k"), "old");
}

TEST_F(MemoryCacheTest, WritesSweepExpiredEntriesNobodyReadsAgain) {
  auto cache = make(1 << 20, 4);
  for (int i = 0; i < 200; ++i) cache->set("old" + std::to_string(i), "v", 1s);
  advance(2s);
  // Every shard must see a write before it sweeps.
  for (int i = 0; i < 100; ++i) cache->set("new" + std::to_string(i), "v");
  EXPECT_EQ(cache->entry_count(), 100u);
  std::size_t expected = 0;
  for (int i = 0; i < 100; ++i) expected += MemoryCache::entry_charge(("new" + std::to_string(i)).size(), 1);
  EXPECT_EQ(cache->bytes_used(), expected);
}

TEST_F(MemoryCacheTest, ConcurrentMixedUseKeepsBudgetAndAccounting) {
  const std::size_t budget = 200 * MemoryCache::entry_charge(4, 64);
  auto cache = make(budget, 8);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 20000; ++i) {
        const std::string key = "k" + std::to_string(random() % 500);
        switch (random() % 4) {
          case 0: cache->set(key, std::string(random() % 128, 'v')); break;
          case 1: (void)cache->get(key); break;
          case 2: cache->remove(key); break;
          default: (void)cache->get_and_delete(key); break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(cache->bytes_used(), budget);
  for (int i = 0; i < 500; ++i) cache->remove("k" + std::to_string(i));
  EXPECT_EQ(cache->bytes_used(), 0u);
  EXPECT_EQ(cache->entry_count(), 0u);
}

}  // namespace
}  // namespace vesk::host
