// The cache kept in the host store outlives the process that wrote it, and
// only its live entries do: what expired is neither served after a restart
// nor left in the store.

#include "host/store/store_cache.hpp"
#include "host/store/test_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vesk::host::store {
namespace {

using namespace std::chrono_literals;

class StoreCacheTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgresql && !testing::postgres_url()) {
      GTEST_SKIP() << "VESK_TEST_DATABASE_URL is not set";
    }
    store_ = std::make_unique<testing::TestStore>(GetParam());
    restart();
  }

  // A new process on the same store: nothing of the old one's memory is left.
  void restart() {
    cache_.reset();
    database_.reset();
    database_ = store_->open();
    cache_ = std::make_unique<StoreCache>(*database_, clock_.clock());
  }

  [[nodiscard]] std::int64_t rows() const {
    return database_->query("SELECT COUNT(*) FROM cache_entries").front().integer(0);
  }

  testing::ManualClock clock_;
  std::unique_ptr<testing::TestStore> store_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<StoreCache> cache_;
};

TEST_P(StoreCacheTest, LiveEntriesOutliveARestartAndExpiredOnesArePurgedByIt) {
  cache_->set("forever", "f");
  cache_->set("a day", "d", 24h);
  cache_->set("a minute", "m", 60s);
  ASSERT_TRUE(cache_->compare_and_set("claimed", std::nullopt, "c", 30s));
  clock_.advance(2min);
  EXPECT_EQ(rows(), 4) << "nothing was written since the entries expired";

  restart();
  EXPECT_EQ(cache_->get("forever"), "f");
  EXPECT_EQ(cache_->get("a day"), "d");
  EXPECT_EQ(cache_->get("a minute"), std::nullopt);
  EXPECT_TRUE(cache_->compare_and_set("claimed", std::nullopt, "c2", 30s)) << "an expired claim holds nothing";
  EXPECT_EQ(rows(), 3) << "the expired entry is still stored";

  // The day passes while the process runs: its writes purge what expired.
  clock_.advance(24h);
  EXPECT_EQ(cache_->get("a day"), std::nullopt);
  cache_->set("later", "l");
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(cache_->get("forever"), "f");
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreCacheTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresql),
                         [](const auto& info) { return std::string(testing::backend_name(info.param)); });

}  // namespace
}  // namespace vesk::host::store
