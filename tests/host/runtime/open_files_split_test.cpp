// The open-files limit shared out between callers' connections, outbound
// sockets and the rest: never more than the limit, one peer's part of the
// connection cap reaching half the limit (as many proxied calls as the limit
// carries at all), and each side left some even under a tiny limit.

#include "host/runtime/open_files_split.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace vesk::host::runtime {
namespace {

TEST(OpenFilesSplitTest, TheLimitIsSharedWithinItselfAndOnePeerReachesHalfOfIt) {
  struct Case {
    std::size_t limit;
    bool half_for_one_peer;  // large enough for the split's shares rather than its least parts
  };
  const Case cases[] = {
      {64, false},    {256, false},  {1024, false},    {2048, true},      {4096, true},
      {20000, true},  {65536, true}, {524288, true},   {1048576, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    const OpenFilesSplit split = split_open_files(c.limit);
    EXPECT_GE(split.connections, 16u);
    EXPECT_GE(split.outbound, 16u);
    EXPECT_GE(split.reserve, 128u);
    if (c.limit >= 256) {
      EXPECT_EQ(split.connections + split.outbound + split.reserve, c.limit);
      EXPECT_GT(split.connections, split.outbound) << "a caller refused is a 503, a call out waiting only waits";
    }
    if (c.half_for_one_peer) {
      // The cap keeps its last tenth for new peers.
      EXPECT_GE(split.connections - split.connections / 10, c.limit / 2);
      EXPECT_GE(split.reserve, c.limit / 16);
    }
  }
  // The figures ARCHITECTURE.md and .env.example give for a limit of 20 000.
  const OpenFilesSplit at_20000 = split_open_files(20000);
  EXPECT_EQ(at_20000.connections, 11250u);
  EXPECT_EQ(at_20000.outbound, 7500u);
  EXPECT_EQ(at_20000.reserve, 1250u);
}

}  // namespace
}  // namespace vesk::host::runtime
