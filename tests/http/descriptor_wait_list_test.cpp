#include "http/descriptor_wait_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::http {
namespace {

using WaitList = DescriptorWaitList<std::string>;
using namespace std::chrono_literals;

std::vector<std::string> drain(WaitList& list) {
  std::vector<std::string> order;
  while (auto item = list.take_first()) order.push_back(*item);
  return order;
}

// First come, first started again; one that tried again in vain and came back
// is still ahead of those that came after it.
TEST(DescriptorWaitList, ItemsLeaveInTheOrderTheyFirstCame) {
  WaitList list;
  const auto far = WaitList::Clock::now() + 1h;
  const auto first = list.next_place();
  const auto second = list.next_place();
  const auto third = list.next_place();
  list.add(second, far, "second");
  list.add(first, far, "first");
  list.add(third, far, "third");

  ASSERT_EQ(list.take_first(), "first");
  const auto fourth = list.next_place();
  list.add(fourth, far, "fourth");
  list.add(first, far, "first");  // back after a fruitless try

  EXPECT_EQ(drain(list), (std::vector<std::string>{"first", "second", "third", "fourth"}));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.take_first(), std::nullopt);
}

TEST(DescriptorWaitList, ExpiredItemsLeaveAndTheRestKeepTheirOrder) {
  WaitList list;
  const auto now = WaitList::Clock::now();
  struct Case {
    const char* name;
    WaitList::Clock::time_point deadline;
  };
  const Case kCases[]{
      {"late", now - 1ms}, {"waiting", now + 1h}, {"due now", now}, {"also waiting", now + 1min}, {"later", now - 1s},
  };
  for (const auto& c : kCases) list.add(list.next_place(), c.deadline, c.name);

  EXPECT_EQ(list.take_expired(now), (std::vector<std::string>{"late", "due now", "later"}));
  EXPECT_EQ(list.take_expired(now), std::vector<std::string>{});
  EXPECT_EQ(drain(list), (std::vector<std::string>{"waiting", "also waiting"}));
}

}  // namespace
}  // namespace vesk::http
