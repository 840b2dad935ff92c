#include "host/runtime/spare_fibers.hpp"

#include "host/runtime/fiber_carrier.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace vesk::host::runtime::detail {
namespace {

// Fibers here never run a job, so they never go home.
class NoHome final : public FiberHome {
 public:
  void ready(Fiber&) override {}
  void yielded(Fiber&) override {}
};

std::vector<Fiber*> make_fibers(NoHome& home, int count) {
  std::vector<Fiber*> fibers;
  for (int i = 0; i < count; ++i) fibers.push_back(new_fiber(home));
  return fibers;
}

// Fibers end on the carrier a wait moved them to, while new jobs start on the
// threads that submit them: a fiber kept by one thread must serve another.
TEST(SpareFibers, AFiberKeptOnOneThreadIsTakenOnAnother) {
  NoHome home;
  SpareFibers spares(64);
  const std::vector<Fiber*> made = make_fibers(home, 3);
  std::thread([&] {
    for (Fiber* fiber : made) ASSERT_TRUE(spares.keep(fiber));
  }).join();
  EXPECT_EQ(spares.size(), 3U);
  std::set<Fiber*> taken;
  for (int i = 0; i < 3; ++i) taken.insert(spares.take());
  EXPECT_EQ(taken, std::set<Fiber*>(made.begin(), made.end()));
  EXPECT_EQ(spares.take(), nullptr);
  for (Fiber* fiber : made) delete_fiber(fiber);
}

TEST(SpareFibers, KeepsNoMoreThanItsCapAndTrimsDownToWhatIsAsked) {
  NoHome home;
  std::vector<Fiber*> refused;
  {
    SpareFibers spares(20);
    for (Fiber* fiber : make_fibers(home, 25)) {
      if (!spares.keep(fiber)) refused.push_back(fiber);
    }
    EXPECT_EQ(spares.size(), 20U);
    EXPECT_EQ(refused.size(), 5U);
    // At most `most` at a time, and never below `kept`.
    std::vector<Fiber*> trimmed = spares.take_beyond(8, 10);
    EXPECT_EQ(trimmed.size(), 10U);
    EXPECT_EQ(spares.size(), 10U);
    std::vector<Fiber*> more = spares.take_beyond(8, 10);
    EXPECT_EQ(more.size(), 2U);
    EXPECT_EQ(spares.size(), 8U);
    trimmed.insert(trimmed.end(), more.begin(), more.end());
    for (Fiber* fiber : trimmed) delete_fiber(fiber);
  }  // the 8 still kept are freed with the lists
  for (Fiber* fiber : refused) delete_fiber(fiber);
}

}  // namespace
}  // namespace vesk::host::runtime::detail
