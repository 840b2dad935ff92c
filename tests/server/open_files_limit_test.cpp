#include "server/open_files_limit.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace vesk::server {
namespace {

// The common soft limit of 1024 open files is far below what a server with
// thousands of connections needs; the hard limit is what the system allows.
TEST(OpenFilesLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(raise_open_files_limit(), original.rlim_max);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  (void)setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace vesk::server
