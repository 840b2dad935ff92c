// Idle carriers poll for socket events, run what a handler queued
// themselves, and never run one share on two threads at once.

#include "fakes/carrier_gate.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/future.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::host::runtime {
namespace {

using namespace std::chrono_literals;
using vesk::testing::comes_true;

// Sockets played by a queue of handlers: an event is a handler to run.
class FakeSockets final : public SocketShare {
 public:
  void event(std::function<void()> handler) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(handler));
    }
    changed_.notify_all();
  }

  // Called as each look or wait in the share begins, on the thread that makes it.
  std::function<void(bool wait)> on_look;

  bool run_ready(bool wait) override { return run(wait, std::nullopt); }
  bool run_ready_within(std::chrono::milliseconds most) override { return run(true, most); }

  void interrupt() override {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    changed_.notify_all();
  }

  [[nodiscard]] int most_inside() const { return most_inside_; }
  [[nodiscard]] long runs() const { return runs_; }
  // How many carriers wait in it for an event now.
  [[nodiscard]] int waiting() const { return waiting_; }

 private:
  bool run(bool wait, std::optional<std::chrono::milliseconds> longest) {
    if (on_look) on_look(wait);
    const int inside = ++inside_;
    int most = most_inside_.load();
    while (inside > most && !most_inside_.compare_exchange_weak(most, inside)) {
    }
    std::function<void()> handler;
    {
      std::unique_lock lock(mutex_);
      if (wait) {
        ++waiting_;
        const auto come = [&] { return !events_.empty() || interrupted_; };
        if (longest) {
          (void)changed_.wait_for(lock, *longest, come);
        } else {
          changed_.wait(lock, come);
        }
        --waiting_;
      }
      interrupted_ = false;
      if (!events_.empty()) {
        handler = std::move(events_.front());
        events_.pop_front();
      }
    }
    if (handler) handler();
    ++runs_;
    --inside_;
    return static_cast<bool>(handler);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> events_;
  bool interrupted_ = false;
  std::atomic<int> inside_{0};
  std::atomic<int> most_inside_{0};
  std::atomic<long> runs_{0};
  std::atomic<int> waiting_{0};
};

// Events arrive from another thread in bursts; each handler queues a job, as
// a request's read queues its route. Every job runs, and however many
// carriers are idle, the share's handlers never run two at once.
TEST(SocketShare, HandlersRunOneAtATimeAndEveryJobTheyQueueRuns) {
  constexpr int kEvents = 2000;
  // Room for every job at once: a refusal here would be the queue's bound,
  // not a lost job.
  Executor executor(6, kEvents);
  FakeSockets sockets;
  executor.add_socket_share(sockets);
  std::atomic<int> jobs_run{0};
  std::atomic<int> refused{0};
  for (int i = 0; i < kEvents; ++i) {
    sockets.event([&] {
      if (!executor.try_run_after_handler([&] { ++jobs_run; })) ++refused;
    });
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(comes_true([&] { return jobs_run + refused == kEvents; })) << jobs_run << " of " << kEvents << " ran";
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(sockets.most_inside(), 1);
  executor.remove_socket_share(sockets);
}

// A job a handler hands over runs on the carrier that ran the handler once
// the handler has returned, taking no place in the queue: with room for one
// queued job, the handler can still queue another beside it.
TEST(SocketShare, AHandedOverJobRunsOnItsHandlersCarrierAfterTheHandler) {
  Executor executor(1, 1);
  FakeSockets sockets;
  executor.add_socket_share(sockets);
  struct Seen {
    std::thread::id handler;
    std::thread::id handed;
    bool handler_returned_first = false;
    bool queued_beside = false;
    std::vector<char> order;
  };
  Seen seen;
  std::atomic<bool> handler_returned{false};
  std::promise<void> both_ran;
  sockets.event([&] {
    seen.handler = std::this_thread::get_id();
    const bool handed = executor.try_run_after_handler([&] {
      seen.handed = std::this_thread::get_id();
      seen.handler_returned_first = handler_returned.load();
      seen.order.push_back('h');
    });
    seen.queued_beside = handed && executor.try_submit([&] {
      seen.order.push_back('q');
      both_ran.set_value();
    });
    handler_returned = true;
  });
  ASSERT_EQ(both_ran.get_future().wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_TRUE(seen.queued_beside) << "the handed-over job took the queue's one place";
  EXPECT_EQ(seen.handed, seen.handler);
  EXPECT_TRUE(seen.handler_returned_first) << "the job ran inside the handler";
  EXPECT_EQ(seen.order, (std::vector<char>{'h', 'q'}));
  executor.remove_socket_share(sockets);
}

// Work posted from outside while the only carrier waits for socket events
// (a lane's job finishing, a fiber's wait ending) tells it to come back.
TEST(SocketShare, AJobPostedWhileTheOnlyWorkerWaitsOnSocketsRuns) {
  Executor executor(1);
  FakeSockets sockets;
  executor.add_socket_share(sockets);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(comes_true([&] { return sockets.waiting() == 1; })) << "round " << round;
    auto done = executor.submit([round] { return round; });
    ASSERT_EQ(done.wait_for(vesk::testing::kHangGuard), std::future_status::ready) << "round " << round;
    EXPECT_EQ(done.get(), round);
  }
  // And the socket events are still served after.
  std::promise<void> handled;
  sockets.event([&] { handled.set_value(); });
  EXPECT_EQ(handled.get_future().wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  executor.remove_socket_share(sockets);
}

// While every carrier has fibers to run (each yielding its carrier between
// slices of work), the sockets are still read between them.
TEST(SocketShare, SocketsAreReadWhileEveryWorkerHasFibersToRun) {
  Executor executor(2);
  FakeSockets sockets;
  executor.add_socket_share(sockets);
  std::atomic<bool> heard{false};
  std::atomic<int> started{0};
  std::vector<Future<int>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(executor.submit([&] {
      ++started;
      const auto until = std::chrono::steady_clock::now() + vesk::testing::kHangGuard;
      while (!heard && std::chrono::steady_clock::now() < until) yield_carrier();
      return heard ? 1 : 0;
    }));
  }
  ASSERT_TRUE(comes_true([&] { return started == 4; }));
  sockets.event([&] { heard = true; });
  for (auto& job : busy) {
    ASSERT_EQ(job.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(job.get(), 1) << "the event waited for the fibers to give up";
  }
  executor.remove_socket_share(sockets);
}

// A carrier that went to sleep while the watch thread had the share for a
// look (the carrier found it taken) is woken to wait in it, rather than left
// asleep while the watch thread looks in the idle share every millisecond,
// a system call each. The carrier leaves the share for a job that then waits
// (its fiber suspended, not ended, so no kept fiber sets the carrier a
// timer for trimming): nothing but that wake-up brings this carrier back,
// however long the machine makes it take. Looks the watch thread makes while
// a woken carrier is on its way are the designed fallback, not counted.
TEST(SocketShare, ACarrierThatSleptWhileTheShareWasTakenComesBackToWaitInIt) {
  // Outlive the executor, which lets the job finish before it goes.
  vesk::testing::CarrierGate gate;
  Promise<void> resume;
  const Future<void> resumed = resume.future();
  std::promise<void> job_ended;
  Executor executor(1);
  // Ends the job's wait once, here or whatever becomes of the test, before
  // the executor waits for the job.
  struct JobRelease {
    vesk::testing::CarrierGate& gate;
    Promise<void>& resume;
    bool done = false;
    void now() {
      if (std::exchange(done, true)) return;
      gate.open();
      auto no_op = [] {};
      resume.run(no_op);
    }
    ~JobRelease() { now(); }
  } job_release{gate, resume};
  FakeSockets sockets;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  std::atomic<bool> hold_next{true};
  std::atomic<int> outside_looks{0};
  sockets.on_look = [&](bool wait) {
    if (wait || executor.in_carrier_thread()) return;
    ++outside_looks;
    if (!hold_next.exchange(false)) return;
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, vesk::testing::kHangGuard, [&] { return released; });
  };
  executor.add_socket_share(sockets);
  ASSERT_TRUE(comes_true([&] { return sockets.waiting() == 1; }));
  // The only carrier leaves the share for a job; the watch thread looks in
  // the share meanwhile, and its first look is held until the carrier sleeps.
  ASSERT_TRUE(executor.try_submit([&resumed, &job_ended, block = gate.blocker()] {
    block();
    resumed.wait();
    job_ended.set_value();
  }));
  ASSERT_TRUE(gate.wait_until_blocked());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, vesk::testing::kHangGuard, [&] { return held; }));
  }
  gate.open();
  ASSERT_TRUE(comes_true([&] { return executor.sleeping_carriers() == 1; }));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(comes_true([&] { return sockets.waiting() == 1; }))
      << "the carrier stayed asleep while the watch thread looked in the share " << outside_looks.load() << " times";
  // The waiting job goes on, and the share is still served.
  job_release.now();
  EXPECT_EQ(job_ended.get_future().wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  std::promise<void> handled;
  sockets.event([&] { handled.set_value(); });
  EXPECT_EQ(handled.get_future().wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  executor.remove_socket_share(sockets);
}

// A removed share is left alone from then on, even by a carrier that was
// waiting in it when the removal began.
TEST(SocketShare, ARemovedShareIsNoLongerRun) {
  Executor executor(3);
  FakeSockets sockets;
  executor.add_socket_share(sockets);
  ASSERT_TRUE(comes_true([&] { return sockets.waiting() > 0; }));
  executor.remove_socket_share(sockets);
  const long runs = sockets.runs();
  bool handled = false;
  sockets.event([&] { handled = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sockets.runs(), runs);
  EXPECT_FALSE(handled);
  // The executor goes on with its jobs.
  auto done = executor.submit([] { return 7; });
  ASSERT_EQ(done.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_EQ(done.get(), 7);
}

}  // namespace
}  // namespace vesk::host::runtime
