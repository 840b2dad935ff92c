// A body's time is judged by what arrived in its latest window, never by
// credit banked earlier, under a ceiling for the whole body; an answer's
// peer that took a large bunch at once has the time to read it, within
// bounds, and is behind its pace once that time is up.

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

// Taken of an answer's body at seconds after its start: each a bunch of its
// own (the answer waited on its reader before it), or more of the bunch before.
struct Take {
  double second;
  std::uint64_t bytes;
  bool new_bunch = true;
};

ReaderPace read(const std::vector<Take>& takes) {
  ReaderPace pace;
  pace.start(kHead);
  for (const Take& take : takes) {
    if (take.new_bunch) pace.waits();
    pace.took(take.bytes, at(take.second));
  }
  return pace;
}

// A reader is on its pace for what its latest bunch takes to read at half a
// KiB a second, and a few seconds' grace, as a body is: bunches bank nothing.
// At 1 KiB a second, in whatever bunches the socket hands it, a reader is
// never behind; at a quarter of that it is for much of the time.
TEST(ReaderPaceTest, AReaderIsOnItsPaceForWhatItsLatestBunchTakesToRead) {
  const double grace = std::chrono::duration<double>(BodyPace::kBehindPaceGrace).count();
  struct Case {
    const char* what;
    std::vector<Take> takes;
    double on_pace_until;  // seconds after the answer's start
  };
  const std::vector<Case> cases = {
      {"nothing taken", {}, grace},
      {"a bunch buys what reading it takes at half a KiB a second", {{1, 8 * kKiB}}, 17 + grace},
      {"a bunch taken in several sends is one", {{1, 4 * kKiB}, {1.5, 4 * kKiB, false}}, 17.5 + grace},
      {"a bunch after another buys no more than its own time", {{1, 8 * kKiB}, {2, 4 * kKiB}}, 17 + grace},
      {"a later bunch buys its own time from when it was taken", {{1, 8 * kKiB}, {30, 4 * kKiB}}, 38 + grace},
      {"a bunch counts 256 KiB at most", {{1, 8 * kKiB * kKiB}}, 1 + 512 + grace},
      {"framing alone buys nothing", {{1, 8 * kKiB}, {10, 0, false}, {30, 0}}, 17 + grace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.takes).on_pace_until(), at(c.on_pace_until));
  }

  // What it took of one answer buys the next nothing.
  ReaderPace next = read({{1, 128 * kKiB}});
  next.start(at(2));
  EXPECT_EQ(next.on_pace_until(), at(2 + grace));

  for (const std::uint64_t bunch : {4 * kKiB, 64 * kKiB, 128 * kKiB, 256 * kKiB}) {
    SCOPED_TRACE(bunch);
    ReaderPace steady;
    steady.start(kHead);
    const double every = static_cast<double>(bunch) / kKiB;
    for (double second = 0; second < 1200; second += every) {
      ASSERT_GT(steady.on_pace_until(), at(second)) << "a reader at 1 KiB a second behind at " << second << " s";
      steady.waits();
      steady.took(bunch, at(second));
    }
  }
  // 8 KiB every 32 s: on its pace for 20 s of each 32.
  ReaderPace slow;
  slow.start(kHead);
  for (double second = 0; second < 320; second += 32) {
    slow.waits();
    slow.took(8 * kKiB, at(second));
    EXPECT_LT(slow.on_pace_until(), at(second + 21)) << second;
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
