// What only the broker-backed queue has: worker processes that can die or be
// stopped while they hold a task.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/config_service.hpp"
#include "host/logging.hpp"
#include "host/queue/redis_broker.hpp"
#include "host/queue/redis_task_queue.hpp"
#include "host/queue/task_errors.hpp"
#include "host/queue/task_runner.hpp"
#include "host/runtime/work_context.hpp"
#include "queue_test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

namespace vesk::host::queue {
namespace {

using namespace std::chrono_literals;
using vesk::testing::comes_true;
using queue_test::WorkerThread;

// ThreadSanitizer keeps a background thread of its own, which forks safely.
#ifdef __SANITIZE_THREAD__
constexpr int kOwnThreads = 2;
#else
constexpr int kOwnThreads = 1;
#endif

// The threads of this process but the allocator's purging threads, which a fork
// leaves behind safely: jemalloc readies its heap for a fork itself.
int thread_count() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "jemalloc_bg_thd") ++count;
  }
  return count;
}

class RedisWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = queue_test::test_redis_url();
    if (!url) GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
    settings_ = queue_test::unique_redis_settings(*url);
  }
  void TearDown() override {
    if (!settings_.broker_url.empty()) queue_test::drop_keys(settings_);
  }

  std::unique_ptr<Worker> make_worker(std::shared_ptr<TaskRegistry> registry) {
    return std::make_unique<Worker>(settings_, std::move(registry), cache_, config_);
  }

  ConfigService config_{{}, false};
  std::shared_ptr<MemoryCache> cache_ = std::make_shared<MemoryCache>();
  QueueSettings settings_;
};

TEST_F(RedisWorker, KilledWorkerLosesNoTask) {
  // fork() copies only the calling thread: with no other thread alive the
  // child starts from a consistent heap and logger.
  ASSERT_EQ(thread_count(), kOwnThreads) << "the test needs a single-threaded process to fork";
  const std::string started_key = settings_.key_prefix + ":started";
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The doomed worker: announces that it holds the task, then hangs.
    auto registry = std::make_shared<TaskRegistry>();
    registry->add("job", [&](TaskContext&, const json::Array&, const json::Object&) -> json::Value {
      queue_test::redis_set(settings_, started_key, "1");
      for (;;) ::pause();
    });
    try {
      make_worker(registry)->run();
    } catch (...) {
    }
    _exit(1);
  }
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;  // never kill(-1): that would signal every process
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{child};

  auto registry = std::make_shared<TaskRegistry>();
  std::atomic<int> runs{0};
  registry->add("job", [&](TaskContext&, const json::Array& args, const json::Object&) {
    ++runs;
    return json::Value("done " + std::string(args.at(0).as_string()));
  });
  RedisTaskQueue queue(settings_, registry, cache_, config_);
  auto handle = queue.delay("job", json::Array{"payload"});
  ASSERT_TRUE(comes_true([&] { return queue_test::redis_get(settings_, started_key).has_value(); }));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  reaper.pid = 0;
  EXPECT_FALSE(handle.ready());

  WorkerThread rescuer(make_worker(registry));
  EXPECT_EQ(handle.get(), "done payload");
  EXPECT_EQ(runs, 1);
}

TEST_F(RedisWorker, StopFinishesTheTaskInProgress) {
  auto registry = std::make_shared<TaskRegistry>();
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  registry->add("hold", [&](TaskContext&, const json::Array&, const json::Object&) {
    entered = true;
    if (!comes_true([&] { return release.load(); })) throw std::runtime_error("never released");
    return json::Value("finished");
  });
  RedisTaskQueue queue(settings_, registry, cache_, config_);
  WorkerThread worker(make_worker(registry));
  auto handle = queue.delay("hold");
  ASSERT_TRUE(comes_true([&] { return entered.load(); }));
  worker.worker().request_stop();
  release = true;
  worker.stop();
  ASSERT_TRUE(handle.ready());
  EXPECT_EQ(handle.get(0ms), "finished");
  EXPECT_FALSE(queue.ping());
}

// The request that queued a task travels in its entry as an optional member:
// a worker's lines of the run (a chord's body too) name that request, and an
// entry an older version queued, without it, still runs, under no request.
TEST_F(RedisWorker, AWorkerLogsUnderTheRequestThatQueuedTheTaskWhenItsEntryNamesOne) {
  auto registry = std::make_shared<TaskRegistry>();
  registry->add("say", [](TaskContext&, const json::Array& args, const json::Object&) {
    const json::Value& first = args.at(0);
    logger("test")->info("task says {}", first.is_string() ? std::string(first.as_string()) : std::string("body"));
    return json::Value("said");
  });
  RedisTaskQueue queue(settings_, registry, cache_, config_);
  WorkerThread worker(make_worker(registry));
  const LogCapture capture;
  {
    const runtime::ContextScope request(runtime::WorkContext{
        std::make_shared<runtime::Requester>(std::function<bool()>{}, runtime::Deadline(), "request-7")});
    EXPECT_EQ(queue.delay("say", json::Array{"queued"}).get(), "said");
    EXPECT_EQ(queue.chord({TaskSignature{"say", json::Array{"header"}, {}}}, TaskSignature{"say", {}, {}}).get(),
              "said");
  }
  // An entry as a version that knew no request ids queued it.
  const auto broker = std::make_shared<RedisBroker>(settings_);
  const std::string older_id = new_task_id();
  broker->enqueue({json::dump(json::Object{
      {"id", older_id}, {"task", "say"}, {"args", json::Array{"older"}}, {"kwargs", json::Object{}}})});
  EXPECT_EQ(TaskHandle(older_id, std::make_shared<BrokerResult>(broker, older_id), vesk::testing::kHangGuard).get(), "said");

  const auto lines = capture.lines_of_request("request-7");
  for (const char* said : {"queued", "header", "body"}) {
    const std::string line = std::string("test|info|task says ") + said;
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  EXPECT_TRUE(capture.contains("task says older"));
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "test|info|task says older"), lines.end());
}

TEST(RedisBroker, UnreachableBrokerFailsThePingAndTheWorkerStart) {
  QueueSettings settings;
  settings.broker_url = "redis://127.0.0.1:1/0";
  ConfigService config({}, false);
  RedisTaskQueue queue(settings, nullptr, nullptr, config);
  EXPECT_THROW((void)queue.ping(), BrokerError);
  Worker worker(settings, nullptr, nullptr, config);
  EXPECT_THROW(worker.run(), BrokerError);
}

}  // namespace
}  // namespace vesk::host::queue
