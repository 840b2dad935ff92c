#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "http/socket_loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::http {
namespace {

using namespace std::chrono_literals;
using Clock = SocketLoop::Clock;
using vesk::testing::comes_true;

// A connected pair of local sockets: writing to one makes the other readable.
struct Pair {
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0); }
  ~Pair() {
    for (int end : ends) {
      if (end >= 0) ::close(end);
    }
  }
  void send_byte() { ASSERT_EQ(::write(ends[1], "x", 1), 1); }
  int ends[2] = {-1, -1};
};

std::vector<int> ready_for_reading(std::span<const SocketLoop::Ready> ready) {
  std::vector<int> sockets;
  for (const auto& one : ready) {
    if ((one.events & EPOLLIN) != 0) sockets.push_back(one.socket);
  }
  return sockets;
}

// Whether thread `tid` of this process sleeps in the kernel: the loop's
// thread, once it does, waits in the poll.
bool sleeps_in_kernel(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  return name_end != std::string::npos && name_end + 2 < text.size() && text[name_end + 2] == 'S';
}

TEST(SocketLoop, WorkPostedFromAnotherThreadWakesAWaitAndRunsOnTheLoopsThread) {
  SocketLoop loop;
  // Ends the wait should the post not wake it, so the test fails rather than hangs.
  Pair rescue;
  ASSERT_TRUE(loop.watch(rescue.ends[0], EPOLLIN, true));
  std::atomic<pid_t> loop_thread{0};
  std::promise<bool> woken_by_the_post;
  std::promise<std::thread::id> ran_on;
  std::thread owner([&] {
    loop_thread = static_cast<pid_t>(::gettid());
    woken_by_the_post.set_value(loop.wait(std::nullopt).empty());  // no deadline: only an event ends it
    (void)loop.wait(Clock::now());  // the work runs in the next wait
  });
  EXPECT_TRUE(comes_true([&] { return loop_thread != 0 && sleeps_in_kernel(loop_thread); }));
  loop.post([&] { ran_on.set_value(std::this_thread::get_id()); });
  auto woken = woken_by_the_post.get_future();
  if (woken.wait_for(vesk::testing::kHangGuard) != std::future_status::ready) rescue.send_byte();
  const auto owner_id = owner.get_id();
  owner.join();
  EXPECT_TRUE(woken.get()) << "the post did not wake the wait";
  EXPECT_EQ(ran_on.get_future().get(), owner_id);
}

TEST(SocketLoop, AWaitEndsAtItsDeadlineWhenNothingHappens) {
  SocketLoop loop;
  const auto deadline = Clock::now() + 30ms;
  EXPECT_TRUE(loop.wait(deadline).empty());
  EXPECT_GE(Clock::now(), deadline);
}

// Readiness nobody consumed is reported again by the next wait: the caller
// needs no probe of its own before waiting.
TEST(SocketLoop, AReadySocketIsReportedUntilItIsReadOrUnwatched) {
  SocketLoop loop;
  Pair pair;
  ASSERT_TRUE(loop.watch(pair.ends[0], EPOLLIN, true));
  EXPECT_TRUE(loop.wait(Clock::now()).empty());

  pair.send_byte();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ready_for_reading(loop.wait(Clock::now() + vesk::testing::kHangGuard)), std::vector<int>{pair.ends[0]});
  }

  // Watching for writing only: the unread byte no longer counts.
  ASSERT_TRUE(loop.watch(pair.ends[0], EPOLLOUT, false));
  const auto ready = loop.wait(Clock::now() + vesk::testing::kHangGuard);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].events & (EPOLLIN | EPOLLOUT), static_cast<std::uint32_t>(EPOLLOUT));

  loop.unwatch(pair.ends[0]);
  EXPECT_TRUE(loop.wait(Clock::now()).empty());
}

// A socket closed while watched is dropped by the kernel, and its number comes
// back with the next socket; a caller that still takes it for the old one (or
// takes a watched one for new) is put right.
TEST(SocketLoop, AWrongGuessAboutWhetherASocketIsWatchedIsPutRight) {
  SocketLoop loop;
  Pair first;
  const int number = first.ends[0];
  ASSERT_TRUE(loop.watch(number, EPOLLIN, true));
  ::close(std::exchange(first.ends[0], -1));

  Pair second;
  ASSERT_EQ(second.ends[0], number);  // the lowest free number is taken again
  ASSERT_TRUE(loop.watch(number, EPOLLIN, false));
  ASSERT_TRUE(loop.watch(number, EPOLLIN, true));
  second.send_byte();
  EXPECT_EQ(ready_for_reading(loop.wait(Clock::now() + vesk::testing::kHangGuard)), std::vector<int>{number});
}

TEST(SocketLoop, ANumberThatIsNoOpenSocketIsRefused) {
  SocketLoop loop;
  Pair pair;
  const int closed = pair.ends[0];
  ::close(std::exchange(pair.ends[0], -1));
  for (const bool fresh : {true, false}) {
    EXPECT_FALSE(loop.watch(-1, EPOLLIN, fresh));
    EXPECT_FALSE(loop.watch(closed, EPOLLIN, fresh));
  }
}

}  // namespace
}  // namespace vesk::http
