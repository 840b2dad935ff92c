#include "github/helpers/worker_availability.hpp"
#include "host/queue/task_errors.hpp"
#include "host/queue/task_queue.hpp"

#include <gtest/gtest.h>

namespace vesk::github {
namespace {

// Counts pings and answers what the test says; queues nothing.
class PingOnlyQueue : public host::queue::TaskQueue {
 public:
  PingOnlyQueue() : TaskQueue(nullptr, std::chrono::seconds(1)) {}
  host::queue::TaskHandle delay(const std::string&, json::Array, json::Object) override { throw std::logic_error("unused"); }
  host::queue::TaskHandle chord(std::vector<host::queue::TaskSignature>, host::queue::TaskSignature) override {
    throw std::logic_error("unused");
  }
  bool ping(std::chrono::milliseconds) override {
    ++pings;
    if (broken) throw host::queue::BrokerError("broker unreachable");
    return workers;
  }
  int pings = 0;
  bool workers = false;
  bool broken = false;
};

TEST(WorkerAvailability, RemembersTheAnswerForAWhile) {
  auto queue = std::make_shared<PingOnlyQueue>();
  auto now = std::chrono::steady_clock::time_point{};
  WorkerAvailability availability(queue, std::chrono::seconds(5), [&] { return now; });
  EXPECT_FALSE(availability.available());
  queue->workers = true;
  now += std::chrono::seconds(4);
  EXPECT_FALSE(availability.available()) << "still the remembered answer";
  EXPECT_EQ(queue->pings, 1);
  now += std::chrono::seconds(2);
  EXPECT_TRUE(availability.available());
  EXPECT_EQ(queue->pings, 2);
  queue->broken = true;
  now += std::chrono::seconds(6);
  EXPECT_FALSE(availability.available()) << "a failing ping counts as no worker";

  WorkerAvailability none(nullptr);
  EXPECT_FALSE(none.available());
}

}  // namespace
}  // namespace vesk::github
