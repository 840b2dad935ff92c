#include "host/runtime/load_shedding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace vesk::host::runtime {
namespace {

// The line of `name` in the list: it starts with the name and then the
// bound, "name (" or "name: " (a name may begin another's, "open connections"
// and "open connections of one peer address"). Empty when there is none.
std::string line_of(const std::string& listed, std::string_view name) {
  std::string found;
  std::size_t start = 0;
  while (start <= listed.size()) {
    const auto end = std::min(listed.find('\n', start), listed.size());
    const std::string_view line = std::string_view(listed).substr(start, end - start);
    if (line.starts_with(name) &&
        (line.substr(name.size()).starts_with(" (") || line.substr(name.size()).starts_with(": "))) {
      EXPECT_TRUE(found.empty()) << "listed twice: " << name;
      found = line;
    }
    start = end + 1;
  }
  return found;
}

// Every place that can turn work away is in the list from the start, with
// its setting and how its refusal tells the caller when to come back,
// whether or not its code has run, and whatever bound the other cases of
// this process set: the transport's per-peer connection cap is listed as
// answering 503 with Retry-After.
TEST(LoadSheddingTest, EveryPointIsListedFromTheStartWithItsSettingAndRetryRule) {
  const std::string listed = describe_shedding_points();
  for (const auto& spec : kSheddingPoints) {
    SCOPED_TRACE(std::string(spec.name));
    const std::string line = line_of(listed, spec.name);
    ASSERT_FALSE(line.empty()) << listed;
    // The setting in brackets after the bound, or the word that it is fixed.
    const std::string setting = spec.setting.empty() ? std::string("(fixed") : "(" + std::string(spec.setting);
    EXPECT_NE(line.find(setting), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" refused; " + std::string(describe(spec.retry)))) << line;
  }
  EXPECT_EQ(describe(shedding_point(ShedAt::connections_per_peer).retry()), "answered 503 with Retry-After: 1");
}

// A bound no setting sets is shown as fixed, never as a setting's value.
TEST(LoadSheddingTest, ABoundFixedInTheCodeIsListedAsFixed) {
  SheddingPoint& queue = shedding_point(ShedAt::executor_queue);
  const std::size_t before = queue.bound();
  queue.set_bound(16384);
  EXPECT_EQ(queue.describe_bound(), "jobs waiting to start on a carrier (fixed at 16384)");
  EXPECT_NE(describe_shedding_points().find("jobs waiting to start on a carrier (fixed at 16384): "), std::string::npos);
  queue.set_bound(before);  // the point lives as long as the process: leave it as found
}

}  // namespace
}  // namespace vesk::host::runtime
