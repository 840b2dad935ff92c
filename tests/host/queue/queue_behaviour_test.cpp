// One behaviour suite for both queues: what a launcher sees must not depend
// on whether the work ran in its own process or on a Redis worker.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/queue/datetime_arg.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/work_context.hpp"
#include "host/queue/local_task_queue.hpp"
#include "host/queue/redis_task_queue.hpp"
#include "host/queue/task_errors.hpp"
#include "host/config_service.hpp"
#include "queue_test_support.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <algorithm>
#include <cstdio>

namespace vesk::host::queue {
namespace {

using namespace std::chrono_literals;
using vesk::testing::comes_true;
using queue_test::WorkerThread;

enum class Backend { kLocal, kRedis };

void PrintTo(Backend backend, std::ostream* out) { *out << (backend == Backend::kLocal ? "local" : "redis"); }

std::string date_text(DateTime value) {
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(value)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

class QueueBehaviour : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    register_tasks();
    if (GetParam() == Backend::kRedis) {
      auto url = queue_test::test_redis_url();
      if (!url) GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
      settings_ = queue_test::unique_redis_settings(*url);
      queue_ = std::make_shared<RedisTaskQueue>(settings_, registry_, cache_, config_);
    } else {
      executor_ = std::make_shared<runtime::Executor>(4);
      queue_ = std::make_shared<LocalTaskQueue>(executor_, registry_, cache_, config_, vesk::testing::kHangGuard);
    }
  }

  void TearDown() override {
    open_gate();
    worker_.reset();
    queue_.reset();
    executor_.reset();
    if (!settings_.broker_url.empty()) queue_test::drop_keys(settings_);
  }

  [[nodiscard]] bool redis() const { return GetParam() == Backend::kRedis; }

  // The local pool runs tasks by itself; Redis needs a worker process.
  void start_worker() {
    if (redis() && !worker_) {
      worker_ = std::make_unique<WorkerThread>(std::make_unique<Worker>(settings_, registry_, cache_, config_));
    }
  }

  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    changed_.notify_all();
  }

  int count(const std::string& key) {
    std::lock_guard lock(mutex_);
    return counts_[key];
  }

  void reset_counts() {
    std::lock_guard lock(mutex_);
    counts_.clear();
  }

  void register_tasks() {
    auto bump = [this](const std::string& key) {
      {
        std::lock_guard lock(mutex_);
        ++counts_[key];
      }
      changed_.notify_all();
    };
    registry_->add("describe", [](TaskContext& context, const json::Array& args, const json::Object& kwargs) {
      json::Object out;
      out["args"] = args;
      out["kwargs"] = kwargs;
      out["greeting"] = context.config().get_string("VESK_TEST_GREETING");
      auto cached = context.cache().get(std::string(args.at(0).as_string()));
      out["cached"] = cached ? json::Value(*cached) : json::Value(nullptr);
      return json::Value(std::move(out));
    });
    // Header 0 of a chord may be told to finish last, after the others.
    registry_->add("square", [this, bump](TaskContext&, const json::Array& args, const json::Object& kwargs) {
      if (const auto* others = kwargs.if_contains("finish_after")) {
        std::unique_lock lock(mutex_);
        const bool ready = changed_.wait_for(lock, vesk::testing::kHangGuard, [&] { return counts_["square"] >= others->as_int64(); });
        if (!ready) throw std::runtime_error("the other headers never finished");
      }
      bump("square");
      const auto n = args.at(0).as_int64();
      return json::Value(n * n);
    });
    registry_->add("collect", [bump](TaskContext&, const json::Array& args, const json::Object& kwargs) {
      bump("collect");
      json::Object out;
      out["args"] = args;
      out["kwargs"] = kwargs;
      return json::Value(std::move(out));
    });
    registry_->add("fail", [](TaskContext&, const json::Array&, const json::Object& kwargs) -> json::Value {
      throw NotFoundException(std::string(kwargs.at("message").as_string()));
    });
    registry_->add("flaky", [bump](TaskContext& context, const json::Array&, const json::Object& kwargs) {
      bump("flaky");
      if (context.retries() < kwargs.at("succeed_after").as_int64()) throw RetryTask(BadRequestException("not yet"));
      return json::Value(context.retries());
    });
    registry_->add("date_key", [](TaskContext&, const json::Array& args, const json::Object&) {
      const auto since = datetime_from_json(args.at(0));
      json::Object out;
      out["next_day"] = datetime_to_json(since + std::chrono::days(1));
      out["key"] = "since:" + date_text(since);
      return json::Value(std::move(out));
    });
    registry_->add("gate", [this, bump](TaskContext&, const json::Array&, const json::Object&) {
      bump("gate");
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, vesk::testing::kHangGuard, [this] { return gate_open_; })) throw std::runtime_error("gate stayed shut");
      return json::Value("opened");
    });
  }

  ConfigService config_{{{"VESK_TEST_GREETING", "hello"}}, false};
  std::shared_ptr<TaskRegistry> registry_ = std::make_shared<TaskRegistry>();
  std::shared_ptr<MemoryCache> cache_ = std::make_shared<MemoryCache>();
  QueueSettings settings_;
  std::shared_ptr<runtime::Executor> executor_;
  std::shared_ptr<TaskQueue> queue_;
  std::unique_ptr<WorkerThread> worker_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
  bool gate_open_ = false;
};

TEST_P(QueueBehaviour, ChordBodyGetsHeaderResultsInHeaderOrder) {
  start_worker();
  for (const int size : {0, 1, 6}) {
    SCOPED_TRACE(size);
    reset_counts();
    std::vector<TaskSignature> header;
    json::Array expected;
    for (int i = 0; i < size; ++i) {
      json::Object kwargs;
      // The first header finishes last, so completion order is not header order.
      if (i == 0 && size > 1) kwargs["finish_after"] = size - 1;
      header.push_back({"square", json::Array{i}, std::move(kwargs)});
      expected.push_back(i * i);
    }
    auto handle = queue_->chord(std::move(header), {"collect", json::Array{"tail"}, json::Object{{"fields", "all"}}});
    const auto result = handle.get();
    EXPECT_EQ(result.at("args"), (json::Array{expected, "tail"}));
    EXPECT_EQ(result.at("kwargs"), (json::Object{{"fields", "all"}}));
    EXPECT_TRUE(handle.successful());
    EXPECT_EQ(count("collect"), 1);
  }
}

TEST_P(QueueBehaviour, FailedHeaderFailsTheChordAndSkipsTheBody) {
  start_worker();
  auto handle = queue_->chord({{"square", json::Array{1}, {}},
                               {"fail", {}, json::Object{{"message", "repository gone"}}},
                               {"square", json::Array{2}, {}}},
                              {"collect", {}, {}});
  try {
    (void)handle.get();
    ADD_FAILURE() << "the chord should have failed";
  } catch (const TaskFailed& error) {
    EXPECT_STREQ(error.what(), "repository gone");
    EXPECT_EQ(error.status_code(), 404);
  }
  EXPECT_TRUE(handle.failed());
  EXPECT_EQ(handle.error(), "repository gone");
  ASSERT_TRUE(comes_true([&] { return count("square") == 2; }));
  EXPECT_EQ(count("collect"), 0);
}

TEST_P(QueueBehaviour, RetryRerunsTheTaskAtMostThreeTimes) {
  start_worker();
  struct Case {
    int succeed_after;
    bool succeeds;
    int runs;
  };
  constexpr Case kCases[] = {{0, true, 1}, {3, true, 4}, {4, false, 4}};
  for (const bool inline_run : {true, false}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(::testing::Message() << "inline=" << inline_run << " succeed_after=" << c.succeed_after);
      reset_counts();
      json::Object kwargs{{"succeed_after", c.succeed_after}};
      auto handle = inline_run ? queue_->apply_inline("flaky", {}, kwargs) : queue_->delay("flaky", {}, kwargs);
      if (inline_run) {
        EXPECT_TRUE(handle.ready());
      }
      if (c.succeeds) {
        EXPECT_EQ(handle.get(), json::Value(c.succeed_after));
      } else {
        try {
          (void)handle.get();
          ADD_FAILURE() << "the task should have failed";
        } catch (const TaskFailed& error) {
          EXPECT_STREQ(error.what(), "not yet");
          EXPECT_EQ(error.status_code(), 400);
        }
      }
      EXPECT_EQ(count("flaky"), c.runs);
    }
  }
}

TEST_P(QueueBehaviour, InlineAndQueuedRunsGiveEqualResults) {
  start_worker();
  cache_->set("launcher:key", "stored");
  const json::Array args{"launcher:key", 2, json::Array{1, "a"}, nullptr, 1.5};
  const json::Object kwargs{{"state", "open"}, {"since", datetime_to_json(DateTime{} + 1714566600s)}};
  const auto inline_result = queue_->apply_inline("describe", args, kwargs).get();
  const auto queued_result = queue_->delay("describe", args, kwargs).get();
  EXPECT_EQ(inline_result, queued_result);
  EXPECT_EQ(queued_result.at("args"), args);
  EXPECT_EQ(queued_result.at("kwargs"), kwargs);
  EXPECT_EQ(queued_result.at("greeting"), "hello");
  EXPECT_EQ(queued_result.at("cached"), "stored");
}

TEST_P(QueueBehaviour, DateTimeArgumentsRoundTrip) {
  start_worker();
  const DateTime kInstants[] = {
      DateTime{} + 1714566600s,                 // 2024-05-01T12:30:00
      DateTime{} + 1714607999s + 999999us,      // one microsecond before midnight
      DateTime{} - 1s,                          // before 1970
  };
  for (const auto instant : kInstants) {
    SCOPED_TRACE(json::dump(datetime_to_json(instant)));
    const json::Array args{datetime_to_json(instant)};
    for (const auto& result : {queue_->apply_inline("date_key", args).get(), queue_->delay("date_key", args).get()}) {
      EXPECT_EQ(datetime_from_json(result.at("next_day")), instant + std::chrono::days(1));
      EXPECT_EQ(result.at("key"), json::Value("since:" + date_text(instant)));
    }
  }
}

TEST_P(QueueBehaviour, GetGivesUpAtItsDeadlineAndTheTaskStillFinishes) {
  start_worker();
  auto handle = queue_->delay("gate");
  EXPECT_THROW((void)handle.get(50ms), TaskTimeout);
  EXPECT_FALSE(handle.ready());
  EXPECT_FALSE(handle.failed());
  open_gate();
  EXPECT_EQ(handle.get(), "opened");
  EXPECT_TRUE(handle.successful());
}

TEST_P(QueueBehaviour, UnknownTaskIsRefusedAtTheCall) {
  EXPECT_THROW((void)queue_->delay("missing"), std::invalid_argument);
  EXPECT_THROW((void)queue_->apply_inline("missing"), std::invalid_argument);
  EXPECT_THROW((void)queue_->chord({{"square", json::Array{1}, {}}}, {"missing", {}, {}}), std::invalid_argument);
  EXPECT_THROW((void)queue_->chord({{"missing", {}, {}}}, {"collect", {}, {}}), std::invalid_argument);
  EXPECT_THROW(registry_->add("square", [](TaskContext&, const json::Array&, const json::Object&) {
    return json::Value();
  }),
               std::invalid_argument);
}

TEST_P(QueueBehaviour, PingAnswersWhetherAWorkerIsThere) {
  if (!redis()) {
    EXPECT_TRUE(queue_->ping());
    return;
  }
  EXPECT_FALSE(queue_->ping());
  start_worker();
  EXPECT_TRUE(comes_true([&] { return queue_->ping(); }, vesk::testing::kHangGuard));
  worker_->stop();
  EXPECT_FALSE(queue_->ping());
}

INSTANTIATE_TEST_SUITE_P(Queues, QueueBehaviour, ::testing::Values(Backend::kLocal, Backend::kRedis),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::kLocal ? "Local" : "Redis";
                         });

// A task the process runs for a request, inline, queued or in a chord, logs
// under that request's id, so its lines can be tied to the request though
// the queued ones run as jobs of their own.
TEST(LocalQueueRequestId, ATaskRunInTheProcessLogsUnderTheRequestThatQueuedIt) {
  auto registry = std::make_shared<TaskRegistry>();
  registry->add("say", [](TaskContext&, const json::Array& args, const json::Object&) {
    const json::Value& first = args.at(0);
    logger("test")->info("task says {}", first.is_string() ? std::string(first.as_string()) : std::string("body"));
    return json::Value("said");
  });
  auto executor = std::make_shared<runtime::Executor>(2);
  const ConfigService config{{}, false};
  LocalTaskQueue queue(executor, registry, std::make_shared<MemoryCache>(), config, vesk::testing::kHangGuard);
  const LogCapture capture;
  {
    const runtime::ContextScope request(runtime::WorkContext{
        std::make_shared<runtime::Requester>(std::function<bool()>{}, runtime::Deadline(), "request-9")});
    (void)queue.apply_inline("say", json::Array{"inline"}, {}).get();
    (void)queue.delay("say", json::Array{"queued"}, {}).get();
    (void)queue.chord({TaskSignature{"say", json::Array{"header"}, {}}}, TaskSignature{"say", {}, {}}).get();
  }
  const auto lines = capture.lines_of_request("request-9");
  for (const char* said : {"inline", "queued", "header", "body"}) {
    const std::string line = std::string("test|info|task says ") + said;
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

// A task queued in the process counts its bytes against the key and user
// that queued it and logs under their request, and runs on its own time,
// not cut when that request's caller hangs up: the same when a carrier
// takes it and when the executor's queue is full and the queuing thread
// runs it at once.
TEST(LocalQueueContext, AQueuedTaskRunsInTheQueuingContextWhereverItRuns) {
  struct Seen {
    runtime::MemoryOwner owner;
    std::string request_id;
    bool stopped = true;
    std::thread::id thread;
  };
  for (const bool queue_full : {false, true}) {
    SCOPED_TRACE(queue_full ? "run at once by a full queue" : "taken by a carrier");
    auto seen = std::make_shared<Seen>();
    auto registry = std::make_shared<TaskRegistry>();
    registry->add("note", [seen](TaskContext&, const json::Array&, const json::Object&) {
      const runtime::WorkContext here = runtime::current_context();
      *seen = Seen{runtime::current_memory_owner(), here.request_id(), here.stopped(), std::this_thread::get_id()};
      return json::Value("noted");
    });
    // One carrier, and room for one job waiting.
    auto executor = std::make_shared<runtime::Executor>(1, 1);
    const ConfigService config{{}, false};
    LocalTaskQueue queue(executor, registry, std::make_shared<MemoryCache>(), config, vesk::testing::kHangGuard);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    if (queue_full) {
      (void)executor->submit([&holding, released] {
        holding.set_value();
        released.wait();
      });
      holding.get_future().wait();
      (void)executor->submit([] {});  // waits behind it, filling the queue
    }
    TaskHandle handle = [&] {
      // The caller has hung up already: what it queued runs all the same.
      const runtime::ContextScope request(runtime::WorkContext{
          std::make_shared<runtime::Requester>([] { return true; }, runtime::Deadline(), "request-11"), {5, 50}});
      return queue.delay("note");
    }();
    release.set_value();
    EXPECT_EQ(handle.get(), json::Value("noted"));
    EXPECT_EQ(seen->thread == std::this_thread::get_id(), queue_full);
    EXPECT_EQ(seen->owner, (runtime::MemoryOwner{5, 50}));
    EXPECT_EQ(seen->request_id, "request-11");
    EXPECT_FALSE(seen->stopped);
  }
}

}  // namespace
}  // namespace vesk::host::queue
