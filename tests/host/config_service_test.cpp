#include "host/config_service.hpp"

#include <gtest/gtest.h>

namespace vesk::host {
namespace {

TEST(DotenvTest, ReadsKeysCommentsQuotesAndExport) {
  auto values = parse_dotenv(
      "# comment\n"
      "A=1\n"
      "export B = two \n"
      "C=\"quoted # not a comment\"\n"
      "D='single'\n"
      "E=value # trailing comment\n"
      "not a pair\n");
  EXPECT_EQ(values.at("A"), "1");
  EXPECT_EQ(values.at("B"), "two");
  EXPECT_EQ(values.at("C"), "quoted # not a comment");
  EXPECT_EQ(values.at("D"), "single");
  EXPECT_EQ(values.at("E"), "value");
  EXPECT_EQ(values.size(), 5u);
}

TEST(ConfigServiceTest, OverridesWinAndUnsetIsEmptyOrDefault) {
  ConfigService config({{"VESK_X", "7"}, {"VESK_FLAG", "true"}, {"VESK_BAD", "7x"}}, false);
  EXPECT_EQ(config.get_string("VESK_X"), "7");
  EXPECT_EQ(config.get_string("VESK_MISSING"), "");
  EXPECT_EQ(config.get_string("VESK_MISSING", "d"), "d");
  EXPECT_EQ(config.get_int("VESK_X", 1), 7);
  EXPECT_TRUE(config.get_bool("VESK_FLAG", false));
  EXPECT_THROW((void)config.get_int("VESK_BAD", 1), std::invalid_argument);
}

}  // namespace
}  // namespace vesk::host
