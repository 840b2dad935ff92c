// A body's time is judged by what arrived in its latest window, never by
// credit banked earlier, under a ceiling for the whole body; an answer's
// peer that acknowledged a large bunch at once has the time to read it,
// within bounds, and is behind its pace once that time is up.

#include "web/transfer_pace.hpp"

#include <gtest/gtest.h>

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
  pace.start(kHead, acknowledged_from);
  for (const Look& look : looks) pace.acknowledged(look.acknowledged, at(look.second));
  return pace;
}

// A reader is on its pace for what its peer acknowledged since the look
// before takes to read at half a KiB a second, from that look before, and
// a few seconds' grace but for its answer's first bunch (what its receive
// buffer takes before it reads): looks bank nothing, and looking seldom
// buys nothing. At 1 KiB a second, in whatever bunches its
// receive window acknowledges and however seldom it is looked at, a look
// never finds a reader behind; at a third of that it does for part of the
// time.
TEST(ReaderPaceTest, AReaderIsOnItsPaceForWhatItAcknowledgedSinceTheLookBeforeTakesToRead) {
  const double grace = std::chrono::duration<double>(BodyPace::kBehindPaceGrace).count();
  struct Case {
    const char* what;
    std::vector<Look> looks;
    std::uint64_t acknowledged_from;
    double on_pace_until;  // seconds after the answer's start
  };
  const std::vector<Case> cases = {
      {"nothing acknowledged", {}, 0, grace},
      {"a first bunch buys what reading it takes at half a KiB a second", {{1, 8 * kKiB}}, 0, 16},
      {"a look buys only what came since the look before", {{1, 8 * kKiB}, {2, 12 * kKiB}}, 0, 16},
      {"a later bunch buys its own time from the look before it",
       {{1, 8 * kKiB}, {29, 8 * kKiB}, {30, 12 * kKiB}},
       0,
       37 + grace},
      {"a bunch counts 256 KiB at most", {{1, 8 * kKiB * kKiB}}, 0, 512},
      {"a look finding nothing new buys nothing", {{1, 8 * kKiB}, {10, 8 * kKiB}, {30, 8 * kKiB}}, 0, 16},
      {"what was acknowledged of earlier answers buys nothing", {{1, 64 * kKiB}}, 64 * kKiB, grace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.looks, c.acknowledged_from).on_pace_until(), at(c.on_pace_until));
  }

  // What was acknowledged of one answer buys the next nothing.
  ReaderPace next = read({{1, 128 * kKiB}});
  next.start(at(2), 128 * kKiB);
  EXPECT_EQ(next.on_pace_until(), at(2 + grace));
  next.acknowledged(128 * kKiB, at(3));
  EXPECT_EQ(next.on_pace_until(), at(2 + grace));

  // 1 KiB a second, acknowledged a bunch at a time, looked at every quarter
  // second or once a minute.
  for (const std::uint64_t bunch : {2 * kKiB, 64 * kKiB, 128 * kKiB}) {
    for (const double every : {0.25, 60.0}) {
      SCOPED_TRACE(::testing::Message() << bunch << " B bunches, looked at every " << every << " s");
      ReaderPace steady;
      steady.start(kHead, 0);
      const double bunch_seconds = static_cast<double>(bunch) / kKiB;
      for (double second = 0; second < 1200; second += every) {
        // Its receive window takes a bunch at once, and another each time it has read one.
        const auto bunches = static_cast<std::uint64_t>(second / bunch_seconds) + 1;
        steady.acknowledged(bunches * bunch, at(second));
        ASSERT_GT(steady.on_pace_until(), at(second)) << "a reader at 1 KiB a second behind at " << second << " s";
      }
    }
  }
  // 8 KiB every 25 s (about 330 B a second), looked at every second: behind
  // before each bunch, on its pace for a while after it.
  ReaderPace slow;
  slow.start(kHead, 0);
  for (int second = 1; second <= 300; ++second) {
    slow.acknowledged(8 * kKiB * static_cast<std::uint64_t>(second / 25), at(second));
    if (second % 25 == 24) {
      EXPECT_LT(slow.on_pace_until(), at(second)) << second;
    } else if (second % 25 == 0) {
      EXPECT_GT(slow.on_pace_until(), at(second + 14)) << second;
    }
  }
}

TEST(ReaderTimeTest, ALargerBunchTakenGivesTheTimeToReadItAtHalfAKiBASecondWithinBounds) {
  struct Case {
    std::uint64_t bytes;
    seconds write_time;
    seconds time;
  };
  for (const Case& c : {Case{1, seconds(30), seconds(30)}, Case{15 * kKiB, seconds(30), seconds(30)},
                        Case{20 * kKiB, seconds(30), seconds(40)}, Case{128 * kKiB, seconds(30), seconds(256)},
                        Case{UINT64_MAX, seconds(30), seconds(512)}, Case{256 * kKiB, seconds(600), seconds(600)}}) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(reader_time_for(c.bytes, c.write_time), c.time);
  }
}

}  // namespace
}  // namespace vesk::web::transfer_pace_arithmetic
