#include "host/runtime/load_shedding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::host::runtime {
namespace {

// Every place that can turn work away is in the list from the start, with
// its setting and how its refusal tells the caller when to come back,
// whether or not its code has run: here nothing of the transport has, yet
// its per-peer connection cap is listed as answering 503 with Retry-After.
TEST(LoadSheddingTest, EveryPointIsListedFromTheStartWithItsSettingAndRetryRule) {
  const std::string listed = describe_shedding_points();
  for (const auto& spec : kSheddingPoints) {
    SCOPED_TRACE(std::string(spec.name));
    const std::string start = std::string(spec.name) + " (" + std::string(spec.setting);
    const auto line = listed.find(start);
    ASSERT_NE(line, std::string::npos) << listed;
    const auto end = listed.find('\n', line);
    EXPECT_NE(listed.substr(line, end - line).find(std::string(describe(spec.retry))), std::string::npos) << listed;
  }
  EXPECT_EQ(describe(shedding_point(ShedAt::connections_per_peer).retry()), "answered 503 with Retry-After: 1");
}

// A bound no setting sets is shown as fixed, never as a setting's value.
TEST(LoadSheddingTest, ABoundFixedInTheCodeIsListedAsFixed) {
  SheddingPoint& queue = shedding_point(ShedAt::executor_queue);
  queue.set_bound(16384);
  EXPECT_EQ(queue.describe_bound(), "jobs waiting to start on a carrier (fixed at 16384)");
  EXPECT_NE(describe_shedding_points().find("jobs waiting to start on a carrier (fixed at 16384): "), std::string::npos);
}

}  // namespace
}  // namespace vesk::host::runtime
