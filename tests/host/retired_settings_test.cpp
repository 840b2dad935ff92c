#include "host/config_service.hpp"
#include "host/logging.hpp"
#include "host/retired_settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vesk::host {
namespace {

std::vector<std::string> warnings_for(std::map<std::string, std::string> settings) {
  const LogCapture capture;
  warn_of_retired_settings(ConfigService(std::move(settings), false));
  std::vector<std::string> warnings;
  for (const auto& line : capture.lines()) {
    if (line.find("|warning|") != std::string::npos) warnings.push_back(line);
  }
  return warnings;
}

TEST(RetiredSettings, EachSetOneIsNamedOnceWithWhatReplacedIt) {
  struct Case {
    const char* setting;
    std::vector<const char*> replacements;
  };
  const Case cases[] = {
      {"VESK_MAX_PAGES_PER_WALK", {"VESK_MAX_ITEMS_PER_WALK", "VESK_MAX_BYTES_PER_COUNTING_WALK"}},
      {"VESK_BLOCKING_THREADS",
       {"VESK_LANE_STORE_THREADS", "VESK_LANE_SQL_THREADS", "VESK_LANE_SANDBOX_THREADS",
        "VESK_LANE_CONVERSION_THREADS", "VESK_LANE_GENERAL_THREADS"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto warnings = warnings_for({{c.setting, "8"}, {"VESK_REQUEST_TIMEOUT_SECONDS", "30"}});
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find(c.setting), std::string::npos) << warnings[0];
    for (const char* replacement : c.replacements) {
      EXPECT_NE(warnings[0].find(replacement), std::string::npos) << replacement << " in " << warnings[0];
    }
  }
  EXPECT_EQ(warnings_for({{"VESK_MAX_PAGES_PER_WALK", "8"}, {"VESK_BLOCKING_THREADS", "4"}}).size(), 2U);
}

// A renamed setting set under its old name is still read, and the operator
// is told its new name; set under both, the old one is named as ignored.
TEST(RetiredSettings, ARenamedSettingSetUnderItsOldNameIsNamedWithItsNewOne) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> settings;
    const char* says;
  };
  const Case cases[] = {
      {"old name only", {{"VESK_HTTP_IO_THREADS", "2"}}, "still read"},
      {"both names", {{"VESK_HTTP_IO_THREADS", "2"}, {"VESK_HTTP_SOCKET_SHARES", "3"}}, "ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto warnings = warnings_for(c.settings);
    ASSERT_EQ(warnings.size(), 1U);
    for (const char* part : {"VESK_HTTP_IO_THREADS", "VESK_HTTP_SOCKET_SHARES", c.says}) {
      EXPECT_NE(warnings[0].find(part), std::string::npos) << part << " in " << warnings[0];
    }
    const ConfigService config(c.settings, false);
    EXPECT_EQ(setting_name_in_use(config, "VESK_HTTP_SOCKET_SHARES"),
              c.settings.size() == 1 ? "VESK_HTTP_IO_THREADS" : "VESK_HTTP_SOCKET_SHARES");
  }
  EXPECT_TRUE(warnings_for({{"VESK_HTTP_SOCKET_SHARES", "3"}}).empty());
}

TEST(RetiredSettings, NothingIsSaidWhenNoneIsSet) {
  EXPECT_TRUE(warnings_for({{"VESK_MAX_ITEMS_PER_WALK", "100"}, {"VESK_LANE_SQL_THREADS", "4"}}).empty());
  const ConfigService unset({}, false);
  EXPECT_EQ(setting_name_in_use(unset, "VESK_HTTP_SOCKET_SHARES"), "VESK_HTTP_SOCKET_SHARES");
}

}  // namespace
}  // namespace vesk::host
