// A body's time is judged by what arrived in its latest window, never by
// credit banked earlier, under a ceiling for the whole body; an answer's
// reader by what its peer acknowledged lately: what its receive buffer took
// at once buys no more than opening its window again takes, and one that
// acknowledges nothing while bytes wait is behind within a bounded time.

#include "web/transfer_pace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

// Named apart: the tests of a module are built together in one unit.
namespace vesk::web::transfer_pace_arithmetic {
namespace {

using std::chrono::seconds;
using Clock = BodyPace::Clock;

constexpr std::uint64_t kKiB = 1024;
const Clock::time_point kHead = Clock::time_point{} + std::chrono::hours(1);

Clock::time_point at(double second) {
  return kHead + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(second));
}

// Bytes arriving at seconds after the head.
using Arrivals = std::vector<std::pair<double, std::uint64_t>>;

BodyPace paced(const Arrivals& arrivals, std::uint64_t most_bytes = 64 * kKiB * kKiB) {
  BodyPace pace;
  pace.start(kHead, seconds(10), most_bytes);
  for (const auto& [second, bytes] : arrivals) pace.took(bytes, at(second));
  return pace;
}

TEST(BodyPaceTest, EachWindowMustBringItsShareAndEarlierBytesBuyNothingLater) {
  struct Case {
    const char* what;
    Arrivals arrivals;
    double due;  // seconds after the head
  };
  const std::vector<Case> cases = {
      {"nothing after the head", {}, 10},
      {"less than half a KiB a second in the first window", {{1, 4 * kKiB}, {9, 1000}}, 10},
      {"half a KiB a second in the first window: the next is its time", {{9.9, 5 * kKiB}}, 20},
      // 8 MiB at once, then a byte every 8 s: cut at the end of the next window.
      {"a fast start and then a byte now and then", {{0.5, 8 * kKiB * kKiB}, {8, 1}, {16, 1}, {24, 1}}, 20},
      {"bytes of a body already due count for nothing",
       {{0.5, 8 * kKiB * kKiB}, {12, 1}, {20.5, 8 * kKiB * kKiB}},
       20},
      {"a window's bytes that arrive right at its end count for the next", {{5, 5 * kKiB}, {10, 5 * kKiB}}, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(paced(c.arrivals).due(), at(c.due));
  }
}

// At 1 KiB a second, whether evenly or in bunches a few seconds apart, a body
// is never due while its bytes keep coming, however long it is.
TEST(BodyPaceTest, ABodyKeepingToAKiBASecondIsNeverDue) {
  for (const double every : {0.25, 1.0, 4.0, 9.0}) {
    SCOPED_TRACE(every);
    BodyPace pace;
    const std::uint64_t length = 2 * kKiB * kKiB;
    pace.start(kHead, seconds(10), length);
    const auto bunch = static_cast<std::uint64_t>(every * kKiB);
    std::uint64_t sent = 0;
    for (double second = every; sent < length; second += every) {
      ASSERT_GT(pace.due(), at(second)) << "cut with " << sent << " bytes in";
      pace.took(bunch, at(second));
      sent += bunch;
    }
  }
}

// Half a KiB a second or more keeps each window, but the whole body must
// arrive within a window and what its most bytes take at 1 KiB a second;
// a route's lower limit, known later, brings that nearer.
TEST(BodyPaceTest, TheWholeBodyHasACeiling) {
  BodyPace pace;
  pace.start(kHead, seconds(10), 100 * kKiB);
  for (int second = 1; second <= 200; ++second) pace.took(700, at(second));
  EXPECT_EQ(pace.due(), at(110));
  pace.bound(20 * kKiB);
  EXPECT_EQ(pace.due(), at(30));
}

// What a body brought keeps it on its pace as long as it is not behind its
// window's share brought evenly by more than the grace: one keeping a KiB a
// second in bunches less than the grace apart never is, while one sending
// nothing, or its share only as its window ends, is for most of the window.
TEST(BodyPaceTest, ABodyIsBehindItsPaceOnlyWhenItBringsLessThanItsShareEvenly) {
  const double grace = std::chrono::duration<double>(BodyPace::kBehindPaceGrace).count();
  struct Case {
    const char* what;
    Arrivals arrivals;
    double on_pace_until;  // seconds after the head
  };
  const std::vector<Case> cases = {
      {"nothing after the head", {}, grace},
      {"two of the window's five KiB in its first second", {{1, 2 * kKiB}}, 4 + grace},
      {"a window's share, or far more, keeps it on pace until the next begins", {{0.5, 8 * kKiB * kKiB}},
       10 + grace},
      {"a window met, then a KiB early in the next", {{9.9, 5 * kKiB}, {12, kKiB}}, 12 + grace},
      {"bytes of a body already due count for nothing", {{15, 5 * kKiB}}, grace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(paced(c.arrivals).on_pace_until(), at(c.on_pace_until));
  }

  for (const double every : {0.25, 1.0, 2.0, grace - 1}) {
    SCOPED_TRACE(every);
    BodyPace pace;
    pace.start(kHead, seconds(10), 64 * kKiB * kKiB);
    const auto bunch = static_cast<std::uint64_t>(every * kKiB);
    for (double second = every; second < 60; second += every) {
      ASSERT_GT(pace.on_pace_until(), at(second)) << "behind at " << second << " s";
      pace.took(bunch, at(second));
    }
  }
  // Its share at each window's end: on its time, but behind for most of it.
  BodyPace late;
  late.start(kHead, seconds(10), 64 * kKiB * kKiB);
  for (double second = 9.5; second < 60; second += 10) {
    EXPECT_LT(late.on_pace_until(), at(second - 5)) << second;
    late.took(5 * kKiB, at(second));
    EXPECT_GT(late.due(), at(second));
  }
}

// What a look at seconds after an answer's start finds its peer
// acknowledged of the connection's answers' bodies, all told.
struct Look {
  double second;
  std::uint64_t acknowledged;
};

ReaderPace read(const std::vector<Look>& looks, std::uint64_t acknowledged_from = 0) {
  ReaderPace pace;
  pace.start(kHead, acknowledged_from, acknowledged_from);
  for (const Look& look : looks) pace.acknowledged(look.acknowledged, at(look.second));
  return pace;
}

// What its receive buffer takes at the answer's start, before its reader
// reads, keeps a reader on its pace at the cap, from the look before the
// one that found it, for what a small buffer's fill (4 KiB at most) takes
// to read at 1 KiB a second, and the grace; it lets it read on uncut, from
// the look that found it, for what reading all it took takes (256 KiB at
// most), and the grace. Each later bunch buys both
// what it takes to read at half a KiB a second and the grace, from the look
// before, and reading for as long as the most its buffer took takes at 1
// KiB a second: looks bank nothing, and looking seldom buys nothing.
TEST(ReaderPaceTest, WhatABufferTookKeepsItsReaderOnItsPaceForASmallBuffersWorthAndReadingForAllOfIt) {
  const double grace = std::chrono::duration<double>(BodyPace::kBehindPaceGrace).count();
  constexpr double kUsual = 128000.0 / 1024;  // what the usual buffer's fill takes to read at 1 KiB a second
  struct Case {
    const char* what;
    std::vector<Look> looks;
    std::uint64_t acknowledged_from;
    double on_pace_until;  // seconds after the answer's start
    double reading_until;
  };
  const std::vector<Case> cases = {
      {"nothing acknowledged", {}, 0, grace, grace},
      {"a small buffer's fill buys what reading it takes at 1 KiB a second",
       {{1, 4 * kKiB}},
       0,
       4 + grace,
       1 + 4 + grace},
      {"an 8 KiB fill buys what reading 4 KiB takes at the cap", {{1, 8 * kKiB}}, 0, 4 + grace, 1 + 8 + grace},
      {"the usual buffer's fill buys a small buffer's worth at the cap and all of it to read",
       {{1, 128000}},
       0,
       4 + grace,
       1 + kUsual + grace},
      {"a fill found by two looks of the grace counts as one",
       {{1, 32 * kKiB}, {3, 128000}},
       0,
       1 + 4 + grace,
       3 + kUsual + grace},
      {"a large buffer's fill is read for 256 KiB at most", {{1, 2 * kKiB * kKiB}}, 0, 4 + grace, 1 + 256 + grace},
      {"a fill first found past the grace counts as a fill, from the answer's start at the cap",
       {{10, 128000}},
       0,
       4 + grace,
       10 + kUsual + grace},
      {"a bunch after the fill leaves its reader all its buffer took to read",
       {{1, 124520}, {5, 124520}, {9, 124520}, {10, 135784}},
       0,
       9 + 22 + grace,
       9 + 124520.0 / 1024 + grace},
      {"a later bunch buys its time at half a KiB a second from the look before",
       {{1, 8 * kKiB}, {10, 8 * kKiB}, {20, 16 * kKiB}},
       0,
       10 + 16 + grace,
       10 + 16 + grace},
      {"a later bunch counts 256 KiB at most",
       {{1, 8 * kKiB}, {10, 8 * kKiB}, {20, 8 * kKiB + 8 * kKiB * kKiB}},
       0,
       10 + 512 + grace,
       10 + 512 + grace},
      {"a look finding nothing new buys nothing",
       {{1, 8 * kKiB}, {10, 8 * kKiB}, {30, 8 * kKiB}},
       0,
       4 + grace,
       1 + 8 + grace},
      {"what was acknowledged before the answer began buys nothing", {{1, 64 * kKiB}}, 64 * kKiB, grace, grace},
  };
  // Whole milliseconds: the usual buffer's time to read is not.
  const auto near = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::abs(a - b) < std::chrono::milliseconds(2);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ReaderPace pace = read(c.looks, c.acknowledged_from);
    EXPECT_PRED2(near, pace.on_pace_until(), at(c.on_pace_until));
    EXPECT_PRED2(near, pace.reading_until(), at(c.reading_until));
  }
}

// An answer begun while the peer has yet to acknowledge bytes of the answer
// before (a client pipelining its requests, a stream's next piece) goes on
// with its reader's pace, and the peer acknowledging those bytes is its
// reader reading on; one begun with everything before acknowledged starts
// anew, and what was acknowledged before buys it nothing.
TEST(ReaderPaceTest, AnAnswerBegunWhileTheOneBeforeStillWaitsGoesOnWithItsReadersPace) {
  const double grace = std::chrono::duration<double>(BodyPace::kBehindPaceGrace).count();
  // The first answer: its fill, then 12 KiB acknowledged at 30 s.
  ReaderPace pipelined = read({{1, 12 * kKiB}, {20, 12 * kKiB}, {30, 24 * kKiB}});
  ASSERT_EQ(pipelined.on_pace_until(), at(20 + 24 + grace));
  // The next begins at 31 s with 40 KiB of the first's body handed to the
  // kernel: still on its pace as before, not for the grace alone.
  pipelined.start(at(31), 24 * kKiB, 40 * kKiB);
  EXPECT_EQ(pipelined.on_pace_until(), at(20 + 24 + grace));
  // The first's tail acknowledged is its reader reading: a later bunch, from the look before.
  pipelined.acknowledged(36 * kKiB, at(40));
  EXPECT_EQ(pipelined.on_pace_until(), at(31 + 24 + grace));

  ReaderPace fresh = read({{1, 128 * kKiB}});
  fresh.start(at(100), 128 * kKiB, 128 * kKiB);
  EXPECT_EQ(fresh.on_pace_until(), at(100 + grace));
  fresh.acknowledged(128 * kKiB, at(101));
  EXPECT_EQ(fresh.on_pace_until(), at(100 + grace));
  // Its own fill, as any answer's.
  fresh.acknowledged(136 * kKiB, at(102));
  EXPECT_EQ(fresh.on_pace_until(), at(101 + 4 + grace));
}

// A peer as a kernel keeps one: a receive buffer of `buffer` bytes that
// takes all it has room for at the answer's start, then tells more only
// once its reader has read enough to open its window again (a whole 64 KiB
// segment at most, or a sixteenth of a large buffer, and never more than
// the buffer; or, with `small_segments`, the whole buffer, as a kernel does
// whose segments cost its buffer much beside what they bring), its reader
// taking `bytes_per_second`. The server's kernel
// holds `queued` bytes past what the peer took; a second answer of the same
// length begins once the first is all handed to it; once both are
// acknowledged whole, nothing waits for the reader.
class ModelPeer {
 public:
  ModelPeer(std::uint64_t buffer, double bytes_per_second, std::uint64_t queued, std::uint64_t answer,
            bool small_segments = false)
      : buffer_(buffer),
        opens_after_(small_segments ? buffer : std::min({buffer, std::max<std::uint64_t>(64 * kKiB, buffer / 16)})),
        rate_(bytes_per_second),
        queued_(queued),
        answer_(answer) {
    pace.start(kHead, 0, 0);
    fill();
  }

  // The peer's reader reads on to `second`, a twentieth of a second at a
  // time; the server looks at it then.
  void look(double second) {
    for (; now_ < second; now_ = std::min(second, now_ + 0.05)) step(now_);
    step(second);
    pace.acknowledged(acknowledged_, at(second));
  }

  // Both answers are acknowledged whole: nothing waits for the reader.
  [[nodiscard]] bool all_taken() const { return acknowledged_ == 2 * answer_; }

  ReaderPace pace;

 private:
  void step(double second) {
    const auto should_have_read = static_cast<std::uint64_t>(rate_ * second);
    const std::uint64_t read = std::min(should_have_read - std::min(should_have_read, read_), unread_);
    read_ += read;
    unread_ -= read;
    if (buffer_ - unread_ >= opens_after_) fill();
    if (!second_begun_ && acknowledged_ + queued_ >= answer_) {
      // The first answer is all handed to the kernel, part of it still unacknowledged.
      second_begun_ = true;
      pace.start(at(second), acknowledged_, answer_);
    }
  }
  void fill() {
    const std::uint64_t room = std::min(buffer_ - unread_, 2 * answer_ - acknowledged_);
    acknowledged_ += room;
    unread_ += room;
  }

  std::uint64_t buffer_;
  std::uint64_t opens_after_;
  double rate_;
  std::uint64_t queued_;
  std::uint64_t answer_;
  std::uint64_t acknowledged_ = 0;
  std::uint64_t unread_ = 0;
  std::uint64_t read_ = 0;
  bool second_begun_ = false;
  double now_ = 0;
};

// A reader at 1 KiB a second or more, with a small buffer, the usual one or
// one grown large, through one answer or two pipelined, is never cut for its
// write time, however its kernel opens its window again; with a 4 KiB
// buffer it is on its pace at the cap at every look however often or
// seldom it is looked at. One that reads nothing is behind at the cap once
// a small buffer's worth of what it took would have been read, and cut once
// all of it would have been; one at a third of a KiB a second through a
// small buffer is behind for part of the time.
TEST(ReaderPaceTest, SteadyReadersAreNeverCutAndOneThatStopsIsBehindWithinBoundedTime) {
  constexpr double kNever = 1e9;
  constexpr double kUnjudged = -1;  // behind at the cap at times, on its pace at others
  constexpr std::uint64_t kOpenApi = 451304;
  const double grace = std::chrono::duration<double>(BodyPace::kBehindPaceGrace).count();
  struct Case {
    const char* what;
    std::uint64_t buffer;
    bool small_segments;
    double bytes_per_second;
    std::uint64_t answer;
    double behind_from;  // seconds after the start; kNever: never
    double cut_from;
  };
  const std::vector<Case> cases = {
      {"1 KiB/s, a 4 KiB buffer", 4 * kKiB, false, 1024, 8 * kKiB * kKiB, kNever, kNever},
      {"1 KiB/s, an 8 KiB buffer (16 KiB to the kernel)", 16 * kKiB, false, 1024, 8 * kKiB * kKiB, kUnjudged, kNever},
      {"1 KiB/s, the usual buffer", 128000, false, 1024, 8 * kKiB * kKiB, kUnjudged, kNever},
      {"1 KiB/s, the usual buffer, small segments", 128000, true, 1024, 8 * kKiB * kKiB, kUnjudged, kNever},
      {"1 KiB/s, a buffer grown to 2 MiB", 2 * kKiB * kKiB, false, 1024, 8 * kKiB * kKiB, kUnjudged, kNever},
      {"1.5 KiB/s, an 8 KiB buffer, two answers pipelined", 16 * kKiB, false, 1536, kOpenApi, kUnjudged, kNever},
      {"1 KiB/s, a 4 KiB buffer, two answers pipelined", 4 * kKiB, false, 1024, kOpenApi, kNever, kNever},
      {"1 KiB/s, the usual buffer, two answers pipelined", 128000, false, 1024, kOpenApi, kUnjudged, kNever},
      {"nothing read, a 4 KiB buffer", 4 * kKiB, false, 0, kOpenApi, 4 + grace, 4 + grace},
      {"nothing read, the usual buffer", 128000, false, 0, kOpenApi, 4 + grace, 128000.0 / 1024 + grace},
      {"nothing read, a buffer grown to 2 MiB", 2 * kKiB * kKiB, false, 0, 8 * kKiB * kKiB, 4 + grace, 256 + grace},
  };
  for (const Case& c : cases) {
    // Every quarter second, every shortest timeout of the defaults, once a
    // minute. A connection looks at its own reader by its shortest timeout
    // at least, so only the first two stand for its write time.
    for (const double every : {0.25, 5.0, 60.0}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", looked at every " << every << " s");
      ModelPeer peer(c.buffer, c.bytes_per_second, 150 * kKiB, c.answer, c.small_segments);
      for (double second = 0; second < 1200 && !peer.all_taken(); second += every) {
        peer.look(second);
        if (c.behind_from != kUnjudged) {
          ASSERT_EQ(peer.pace.on_pace_until() > at(second), second < c.behind_from)
              << "on its pace (or not) at " << second << " s";
        }
        if (every <= 5.0) {
          ASSERT_EQ(peer.pace.reading_until() > at(second), second < c.cut_from)
              << "reading (or cut) at " << second << " s";
        }
      }
    }
  }

  // 8 KiB every 25 s (about 330 B a second) through a 4 KiB buffer, looked
  // at every second: behind before most of its bunches.
  ModelPeer slow(4 * kKiB, 330, 0, 8 * kKiB * kKiB);
  int behind = 0;
  for (int second = 1; second <= 300; ++second) {
    slow.look(second);
    if (slow.pace.on_pace_until() <= at(second)) ++behind;
  }
  EXPECT_GT(behind, 0);
}

}  // namespace
}  // namespace vesk::web::transfer_pace_arithmetic
