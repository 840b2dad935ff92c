// Names of scratch things carry their maker's process id: only those whose
// maker has ended count as left over.

#include "host/left_over.hpp"

#include "fakes/ended_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

namespace vesk::host {
namespace {

TEST(LeftOver, OnlyNamesOfEndedProcessesOfTheKindCount) {
  const std::string ended = std::to_string(fakes::ended_process_id());
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool left_over;
  };
  const Case cases[] = {
      {"vesk-sandbox-" + ended + "-a1B2c3", true},
      {"vesk-sandbox-" + own + "-a1B2c3", false},       // this process
      {"vesk-sandbox-1-a1B2c3", false},                 // a live process holds the id
      {"vesk-document-" + ended + "-a1B2c3", false},    // another kind
      {"vesk-sandbox-a1B2c3", false},                   // no owner named
      {"vesk-sandbox-probe-a1B2c3", false},
      {"vesk-sandbox-" + ended, false},                 // no dash after the id
      {"vesk-sandbox--" + ended + "-x", false},
      {"vesk-sandbox-99999999999999999999-x", false},  // no process id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(left_by_ended_process(c.name, "vesk-sandbox-"), c.left_over);
  }
  EXPECT_EQ(owned_name_prefix("vesk-sandbox-"), "vesk-sandbox-" + own + "-");
}

TEST(LeftOver, EntriesOfADirectoryAreFoundByName) {
  const auto root = std::filesystem::temp_directory_path() / ("vesk-left-over-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  const std::string ended = std::to_string(fakes::ended_process_id());
  std::filesystem::create_directory(root / ("vesk-sandbox-" + ended + "-one"));
  std::filesystem::create_directory(root / owned_name_prefix("vesk-sandbox-").append("two"));
  std::filesystem::create_directory(root / "vesk-sandbox-three");
  const auto found = left_over_entries(root, "vesk-sandbox-");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename(), "vesk-sandbox-" + ended + "-one");
  EXPECT_TRUE(left_over_entries(root / "absent", "vesk-sandbox-").empty());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vesk::host
