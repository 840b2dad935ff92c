// Single-flight refresh of a stored credential, on the in-process cache and on
// Redis: concurrent callers (on two cache connections, as two server processes
// would be) exchange once; failures store nothing and free the lock.

#include "common/host_fixture.hpp"
#include "common/oauth/token_refresh.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/cache/redis_cache.hpp"
#include "host/cache/test_redis.hpp"
#include "fakes/comes_true.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"
#include "web/errors.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk::common::oauth {
namespace {

using host::store::ThirdPartyIntegrationAuth;

enum class CacheKind { kMemory, kRedis };

class SingleFlightRefreshTest : public ::testing::TestWithParam<CacheKind> {
 protected:
  void SetUp() override {
    if (GetParam() == CacheKind::kRedis) {
      const auto url = host::testing::test_redis_url();
      if (!url) GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
      first_redis_ = std::make_unique<host::RedisCache>(*url);
      second_redis_ = std::make_unique<host::RedisCache>(*url);
    }
    ThirdPartyIntegrationAuth record;
    record.client_id = host::crypto::random_uuid();
    record.user_id = host::crypto::random_uuid();
    record.connector = "refresh-test";
    // Unique per run, so Redis lock keys of parallel runs never meet.
    record.user_identifier = "account-" + host::crypto::random_token(8);
    record.auth_string = "old";
    record.auth_scopes = {"read"};
    stored_ = host_.integrations.create_integration(record);
  }

  // The caches of two server processes (one shared cache in embedded mode).
  host::CacheService& cache(int process) {
    if (GetParam() == CacheKind::kMemory) return host_.cache;
    return process == 0 ? *first_redis_ : *second_redis_;
  }

  SingleFlightRefresh refresher(int process, SingleFlightRefreshOptions options = {}) {
    return SingleFlightRefresh(cache(process), host_.integrations, std::move(options));
  }

  [[nodiscard]] std::optional<std::string> stored_credential() const {
    return host_.integrations
        .get_integration(stored_.client_id, stored_.user_id, stored_.connector, stored_.user_identifier)
        ->auth_string;
  }

  testing::HostServices host_;
  std::unique_ptr<host::RedisCache> first_redis_;
  std::unique_ptr<host::RedisCache> second_redis_;
  ThirdPartyIntegrationAuth stored_;
};

TEST_P(SingleFlightRefreshTest, ConcurrentCallersExchangeOnceAndAllGetTheNewCredential) {
  constexpr int kCallers = 8;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  std::atomic<int> exchanges{0};

  SingleFlightRefreshOptions options;
  options.sleep = [&](std::chrono::milliseconds) {
    {
      std::lock_guard lock(mutex);
      ++waiting;
    }
    changed.notify_all();
    std::this_thread::yield();
  };
  // The provider rotates: it accepts only the credential it issued last.
  const SingleFlightRefresh::Exchange exchange = [&](const ThirdPartyIntegrationAuth& current) {
    ++exchanges;
    EXPECT_EQ(current.auth_string, "old") << "a spent credential was presented";
    std::unique_lock lock(mutex);
    // Hold the refresh until every other caller has found the lock taken.
    EXPECT_TRUE(changed.wait_for(lock, vesk::testing::kHangGuard, [&] { return waiting >= kCallers - 1; }));
    return RefreshedCredential{"new", {"read", "write"}};
  };

  std::vector<std::optional<std::string>> seen(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Each caller has its own refresher, half of them on the other process's cache.
      const auto refresh = refresher(i % 2, options);
      seen[i] = refresh.refresh(stored_, exchange).auth_string;
    });
  }
  for (auto& caller : callers) caller.join();

  EXPECT_EQ(exchanges.load(), 1);
  for (const auto& credential : seen) EXPECT_EQ(credential, "new");
  EXPECT_EQ(stored_credential(), "new");
  EXPECT_FALSE(cache(0).get(SingleFlightRefresh::lock_key(stored_))) << "the lock outlived the refresh";
}

TEST_P(SingleFlightRefreshTest, ACallerHoldingAnOutdatedRecordUsesWhatIsStoredInsteadOfExchanging) {
  const auto first = refresher(0).refresh(stored_, [](const auto&) { return RefreshedCredential{"new", {}}; });
  ASSERT_EQ(first.auth_string, "new");
  int exchanges = 0;
  // `stored_` still holds "old": the second process read it before the refresh.
  const auto second = refresher(1).refresh(stored_, [&](const auto&) {
    ++exchanges;
    return RefreshedCredential{"newer", {}};
  });
  EXPECT_EQ(exchanges, 0);
  EXPECT_EQ(second.auth_string, "new");
}

TEST_P(SingleFlightRefreshTest, AFailedExchangeStoresNothingAndFreesTheLock) {
  EXPECT_THROW((void)refresher(0).refresh(stored_,
                                          [](const auto&) -> RefreshedCredential {
                                            throw IncompleteTokenAnswer("no access token");
                                          }),
               IncompleteTokenAnswer);
  EXPECT_EQ(stored_credential(), "old");
  EXPECT_FALSE(cache(0).get(SingleFlightRefresh::lock_key(stored_)));
  // The provider recovers: the next request refreshes normally.
  const auto later = refresher(1).refresh(stored_, [](const auto&) { return RefreshedCredential{"new", {}}; });
  EXPECT_EQ(later.auth_string, "new");
}

TEST_P(SingleFlightRefreshTest, AWaiterTriesItselfWhenTheHolderFailed) {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiter_waiting = false;
  std::atomic<int> exchanges{0};
  SingleFlightRefreshOptions options;
  options.sleep = [&](std::chrono::milliseconds) {
    {
      std::lock_guard lock(mutex);
      waiter_waiting = true;
    }
    changed.notify_all();
    std::this_thread::yield();
  };
  const SingleFlightRefresh::Exchange exchange = [&](const ThirdPartyIntegrationAuth&) -> RefreshedCredential {
    if (++exchanges == 1) {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(changed.wait_for(lock, vesk::testing::kHangGuard, [&] { return waiter_waiting; }));
      throw std::runtime_error("provider down");
    }
    return RefreshedCredential{"new", {}};
  };
  std::string holder_error;
  std::optional<std::string> waiter_result;
  std::thread holder([&] {
    try {
      (void)refresher(0, options).refresh(stored_, exchange);
    } catch (const std::runtime_error& error) {
      holder_error = error.what();
    }
  });
  // The holder is inside its exchange before the waiter starts.
  EXPECT_TRUE(vesk::testing::comes_true([&] { return exchanges.load() > 0; })) << "the holder never exchanged";
  std::thread waiter([&] { waiter_result = refresher(1, options).refresh(stored_, exchange).auth_string; });
  holder.join();
  waiter.join();
  EXPECT_EQ(holder_error, "provider down");
  EXPECT_EQ(waiter_result, "new");
  EXPECT_EQ(exchanges.load(), 2);
}

TEST_P(SingleFlightRefreshTest, ALockHeldPastTheWaitLimitAnswers503WithoutExchanging) {
  ASSERT_TRUE(cache(1).compare_and_set(SingleFlightRefresh::lock_key(stored_), std::nullopt, "other-process",
                                       std::chrono::hours(1)));
  SingleFlightRefreshOptions options;
  options.wait_limit = std::chrono::milliseconds(0);
  int exchanges = 0;
  try {
    (void)refresher(0, options).refresh(stored_, [&](const auto&) {
      ++exchanges;
      return RefreshedCredential{"new", {}};
    });
    FAIL() << "no error";
  } catch (const web::HttpError& error) {
    EXPECT_EQ(error.status(), 503);
    EXPECT_TRUE(error.to_response().headers.contains("retry-after")) << "the caller is told when to try again";
  }
  EXPECT_EQ(exchanges, 0);
  EXPECT_EQ(cache(1).get(SingleFlightRefresh::lock_key(stored_)), "other-process") << "another holder's lock removed";
  (void)cache(1).remove(SingleFlightRefresh::lock_key(stored_));
}

// The provider may spend the old credential whenever it answers: a caller
// whose own time ends first is answered (503, Retry-After) while the exchange
// goes on, and what the provider answered is stored and freed for the next try.
TEST_P(SingleFlightRefreshTest, ACallerWhoseTimeEndsFirstIsAnsweredAndTheLateAnswerIsStored) {
  std::mutex mutex;
  std::condition_variable changed;
  bool provider_answers = false;
  SingleFlightRefreshOptions options;
  options.executor = std::make_shared<host::runtime::Executor>(2);
  const SingleFlightRefresh::Exchange exchange = [&](const ThirdPartyIntegrationAuth&) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, vesk::testing::kHangGuard, [&] { return provider_answers; }));
    return RefreshedCredential{"new", {"read"}};
  };
  // The caller's time runs from before the lock and the store's read, and a
  // busy machine may spend all of it there: the caller is then stopped before
  // the exchange goes out, which proves nothing, and it tries again with
  // twice the time. Load costs tries, never the outcome.
  bool answered_while_exchanging = false;
  for (auto time = std::chrono::milliseconds(600); !answered_while_exchanging && time <= vesk::testing::kHangGuard;
       time *= 2) {
    const host::runtime::ContextScope caller(host::runtime::WorkContext{std::make_shared<host::runtime::Requester>(
        std::function<bool()>{}, host::runtime::Deadline::after(time), "short-caller")});
    try {
      (void)refresher(0, options).refresh(stored_, exchange);
      ADD_FAILURE() << "the caller waited for the provider";
      break;
    } catch (const host::runtime::RequesterStopped&) {
      // Stopped before the exchange went out: the lock is free again.
    } catch (const web::HttpError& error) {
      answered_while_exchanging = true;
      EXPECT_EQ(error.status(), 503);
      EXPECT_TRUE(error.to_response().headers.contains("retry-after"));
    }
  }
  EXPECT_TRUE(answered_while_exchanging) << "no try reached the exchange";
  EXPECT_EQ(stored_credential(), "old");
  {
    std::lock_guard lock(mutex);
    provider_answers = true;
  }
  changed.notify_all();
  EXPECT_TRUE(vesk::testing::comes_true([&] { return stored_credential() == "new"; }));
  EXPECT_TRUE(vesk::testing::comes_true([&] { return !cache(0).get(SingleFlightRefresh::lock_key(stored_)); }))
      << "the lock outlived the exchange";
  options.executor.reset();  // joins the exchange's fiber before the test's state goes
}

TEST_P(SingleFlightRefreshTest, ARemovedIntegrationIsNotFound) {
  host_.integrations.delete_integration(stored_.client_id, stored_.user_id, stored_.connector,
                                        stored_.user_identifier);
  EXPECT_THROW((void)refresher(0).refresh(stored_, [](const auto&) { return RefreshedCredential{"new", {}}; }),
               host::NotFoundException);
}

INSTANTIATE_TEST_SUITE_P(Caches, SingleFlightRefreshTest, ::testing::Values(CacheKind::kMemory, CacheKind::kRedis),
                         [](const auto& info) { return info.param == CacheKind::kMemory ? "Memory" : "Redis"; });

TEST(CheckTokenAnswerTest, RefusesAnswersLackingTokens) {
  struct Case {
    const char* answer;
    bool refresh_required;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"access_token": "a", "refresh_token": "r"})", true, true},
      {R"({"access_token": "a"})", false, true},
      {R"({"access_token": "a"})", true, false},
      {R"({"access_token": "a", "refresh_token": ""})", true, false},
      {R"({"refresh_token": "r"})", false, false},
      {R"({"access_token": "", "refresh_token": "r"})", false, false},
      {R"({"access_token": null, "refresh_token": "r"})", false, false},
      {R"({"access_token": 5, "refresh_token": "r"})", false, false},
      {R"({"error": "invalid_grant"})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto answer = json::parse(c.answer).as_object();
    if (c.accepted) {
      EXPECT_NO_THROW(check_token_answer(answer, c.refresh_required));
    } else {
      EXPECT_THROW(check_token_answer(answer, c.refresh_required), IncompleteTokenAnswer);
    }
  }
}

}  // namespace
}  // namespace vesk::common::oauth
