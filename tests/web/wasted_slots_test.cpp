// The addresses and networks that wasted a connection slot are remembered
// for a minute, an address's network with it; at its bound the memory
// forgets the one that wasted a slot least lately for the newest, so
// networks that keep renewing what they hold never keep others out.

#include "web/wasted_slots.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

// Named apart: the tests of a module are built together in one unit.
namespace vesk::web::wasted_slots {
namespace {

using Clock = WastedSlots::Clock;
using std::chrono::seconds;

const Clock::time_point kNow = Clock::time_point{} + std::chrono::hours(1);

TEST(WastedSlotsTest, AnAddressAndItsNetworkAreRememberedForAMinute) {
  struct Case {
    const char* wasted;
    const char* asked;
    seconds later;
    bool lately;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3", seconds(0), true},
      {"10.1.2.3", "10.1.2.200", seconds(59), true},  // its /24
      {"10.1.2.3", "::ffff:10.1.2.9", seconds(30), true},
      {"10.1.2.3", "10.1.3.3", seconds(0), false},  // another /24
      {"10.1.2.3", "10.1.2.3", seconds(60), false},
      {"2001:db8:1:2::5", "2001:db8:1:ff::1", seconds(10), true},  // its /48
      {"2001:db8:1:2::5", "2001:db8:2:2::5", seconds(10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wasted) + " asked as " + c.asked);
    WastedSlots wasted;
    EXPECT_FALSE(wasted.lately(c.asked, kNow));
    wasted.wasted(c.wasted, kNow);
    EXPECT_EQ(wasted.lately(c.asked, kNow + c.later), c.lately);
  }
}

// At a bound of three: wasting again renews a network's place, and the
// fourth network takes the place of the one that wasted a slot least
// lately, however much time the others have left.
TEST(WastedSlotsTest, AtItsBoundItForgetsTheLeastLatelyWastedForTheNewest) {
  WastedSlots wasted(3);
  wasted.wasted("10.0.1.1", kNow);
  wasted.wasted("10.0.2.1", kNow + seconds(1));
  wasted.wasted("10.0.3.1", kNow + seconds(2));
  wasted.wasted("10.0.1.1", kNow + seconds(3));
  wasted.wasted("10.0.4.1", kNow + seconds(4));

  const Clock::time_point now = kNow + seconds(5);
  EXPECT_FALSE(wasted.lately("10.0.2.1", now)) << "the least lately wasted was kept";
  for (const char* kept : {"10.0.1.1", "10.0.3.1", "10.0.4.1"}) EXPECT_TRUE(wasted.lately(kept, now)) << kept;
  // Its renewal counts from when it wasted again.
  EXPECT_TRUE(wasted.lately("10.0.1.1", kNow + seconds(62)));
  EXPECT_FALSE(wasted.lately("10.0.3.1", kNow + seconds(62)));
}

// The memory's own bound, held by networks each wasting a slot every 35 s:
// a network that wastes one now is still remembered, in place of the one
// whose last waste is the oldest.
TEST(WastedSlotsTest, NetworksRenewingTheirPlacesAtTheBoundKeepNoNewOneOut) {
  const auto decoy = [](std::size_t i) {
    return "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
  };
  WastedSlots wasted;
  for (std::size_t i = 0; i < WastedSlots::kMostRemembered; ++i) wasted.wasted(decoy(i), kNow);
  for (std::size_t i = 0; i < WastedSlots::kMostRemembered; ++i) wasted.wasted(decoy(i), kNow + seconds(35));

  wasted.wasted("192.168.7.1", kNow + seconds(36));
  EXPECT_TRUE(wasted.lately("192.168.7.99", kNow + seconds(36))) << "a new network was refused at the bound";
  EXPECT_FALSE(wasted.lately(decoy(0), kNow + seconds(36)));
  EXPECT_TRUE(wasted.lately(decoy(1), kNow + seconds(36)));
  EXPECT_TRUE(wasted.lately(decoy(WastedSlots::kMostRemembered - 1), kNow + seconds(36)));
}

}  // namespace
}  // namespace vesk::web::wasted_slots
