#include "google/tasks/task_launch.hpp"

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "google/credentials/auth.hpp"
#include "google/credentials/task_handoff.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/config_service.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "host/queue/local_task_queue.hpp"
#include "host/queue/task_errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vesk::google {
namespace {

using namespace std::chrono_literals;

constexpr char kAuthKey[] = "launch_test::auth:ada@example.com";

// One pool thread: a waiting caller on it that queued its task instead of
// running it would wait for a thread it holds itself.
class TaskLaunchTest : public ::testing::Test {
 protected:
  TaskLaunchTest() {
    registry_->add("launch_test.redeem", [this](host::queue::TaskContext&, const json::Array&, const json::Object&) -> json::Value {
      const auto taken = credentials::take_task_credentials(*cache_, encryption_, kAuthKey, client_, nullptr);
      ran_on_ = std::this_thread::get_id();
      return json::Value(taken ? taken->token().value_or("") : "none");
    });
  }

  tasks::LaunchServices services() { return {*queue_, *cache_, encryption_, executor_.get()}; }

  tasks::TaskLaunch launch(std::string task, bool wait) const {
    return {.task = std::move(task), .auth_key = kAuthKey, .auth_ttl = 3600s, .wait = wait};
  }

  const host::ConfigService config_{{{"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
                                     {"GOOGLE_CLIENT_ID", "client-a"},
                                     {"GOOGLE_CLIENT_SECRET", "secret-a"}},
                                    false};
  const host::crypto::EncryptionManager encryption_{std::string(32, 'k')};
  const credentials::ClientSettingsPtr client_ = credentials::GoogleClientSettings::from_config(config_);
  const credentials::GoogleCredentials credentials_{"access-1", "refresh-1", "2030-01-01T00:00:00", client_};
  std::shared_ptr<host::MemoryCache> cache_ = std::make_shared<host::MemoryCache>();
  std::shared_ptr<host::queue::TaskRegistry> registry_ = std::make_shared<host::queue::TaskRegistry>();
  std::shared_ptr<host::runtime::Executor> executor_ = std::make_shared<host::runtime::Executor>(1);
  std::shared_ptr<host::queue::TaskQueue> queue_ =
      std::make_shared<host::queue::LocalTaskQueue>(executor_, registry_, cache_, config_, vesk::testing::kHangGuard);
  std::atomic<std::thread::id> ran_on_{};
};

TEST_F(TaskLaunchTest, TheRunRedeemsTheCredentialWhereverItRuns) {
  // Waiting off the pool: queued, run on the pool thread.
  EXPECT_EQ(tasks::launch_with_credentials(services(), credentials_, launch("launch_test.redeem", true), [] {}),
            json::Value("access-1"));
  EXPECT_NE(ran_on_.load(), std::this_thread::get_id());
  EXPECT_FALSE(cache_->get(kAuthKey));

  // Waiting on the pool's only thread: run in that thread, not queued behind it.
  auto on_pool = executor_->submit([this] {
    const auto result =
        tasks::launch_with_credentials(services(), credentials_, launch("launch_test.redeem", true), [] {});
    return std::pair{result, std::this_thread::get_id()};
  });
  ASSERT_EQ(on_pool.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  const auto [result, caller] = on_pool.get();
  EXPECT_EQ(result, json::Value("access-1"));
  EXPECT_EQ(ran_on_.load(), caller);

  // Not waiting: nothing to answer yet, the run still gets the credential.
  EXPECT_FALSE(tasks::launch_with_credentials(services(), credentials_, launch("launch_test.redeem", false), [] {}));
  EXPECT_TRUE(vesk::testing::comes_true([this] { return !cache_->get(kAuthKey); }))
      << "the queued run never redeemed its credential";
}

TEST_F(TaskLaunchTest, ALaunchThatStartsNothingLeavesNoCredentialAndEndsTheMark) {
  int not_started = 0;
  EXPECT_THROW((void)tasks::launch_with_credentials(services(), credentials_, launch("launch_test.unknown", false),
                                                    [&] { ++not_started; }),
               std::invalid_argument);
  EXPECT_EQ(not_started, 1);
  EXPECT_FALSE(cache_->get(kAuthKey)) << "the credential stayed behind for a run that never started";
}

TEST(TaskLaunchWait, EndsWhenTheRunEndsAndTimesOutWhileItDoesNot) {
  int looks = 0;
  tasks::wait_while_running([&] { return ++looks < 3; }, std::chrono::steady_clock::now() + vesk::testing::kHangGuard, "late");
  EXPECT_EQ(looks, 3);

  try {
    tasks::wait_while_running([] { return true; }, std::chrono::steady_clock::now() + 50ms, "the run gave no result");
    FAIL() << "a run that never ends must not be waited for past the deadline";
  } catch (const host::queue::TaskTimeout& timeout) {
    EXPECT_STREQ(timeout.what(), "the run gave no result");
    EXPECT_EQ(timeout.status_code(), 504);
  }
}

}  // namespace
}  // namespace vesk::google
