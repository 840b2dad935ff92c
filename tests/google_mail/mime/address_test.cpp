#include "google_mail/mime/address.hpp"
#include "google_mail/mime/errors.hpp"
#include "google_mail/mime/message.hpp"
#include "google_mail/mime/python_parser.hpp"

#include <gtest/gtest.h>

namespace vesk::google_mail::mime {
namespace {

TEST(ParseMailbox, ReadsBareAddressesAndDisplayNames) {
  struct Case {
    const char* text;
    std::optional<Mailbox> expected;
  };
  const Case cases[] = {
      {"a@b.example", Mailbox{"", "a@b.example"}},
      {"  first.last+tag@sub.b.example \t", Mailbox{"", "first.last+tag@sub.b.example"}},
      {"Ann Lee <ann@b.example>", Mailbox{"Ann Lee", "ann@b.example"}},
      {"Ann B. Lee <ann@b.example>", Mailbox{"Ann B. Lee", "ann@b.example"}},
      {"\"Lee, Ann \\\"AL\\\"\" <ann@b.example>", Mailbox{"Lee, Ann \"AL\"", "ann@b.example"}},
      {"<ann@b.example>", Mailbox{"", "ann@b.example"}},
      {"J\xC3\xBCrgen M\xC3\xBCller <jm@b.example>", Mailbox{"J\xC3\xBCrgen M\xC3\xBCller", "jm@b.example"}},
      {"", std::nullopt},
      {"not-an-address", std::nullopt},
      {"a@b", std::nullopt},
      {"a@b.example, c@d.example", std::nullopt},
      {"Ann <ann@b.example", std::nullopt},
      {"Ann <not an address>", std::nullopt},
      {"Lee, Ann <ann@b.example>", std::nullopt},
      {"\"unclosed <ann@b.example>", std::nullopt},
      {"a@b.example\nBcc: v@e.example", std::nullopt},
      {"Ann\r\n <ann@b.example>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_mailbox(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->display_name, c.expected->display_name);
      EXPECT_EQ(got->address, c.expected->address);
    }
  }
}

TEST(ConvertEmailToStr, JoinsTheListOrRefusesItNamingTheBadEntry) {
  EXPECT_EQ(convert_email_to_str(std::nullopt), "");
  EXPECT_EQ(convert_email_to_str(std::vector<std::string>{}), "");
  EXPECT_EQ(convert_email_to_str(std::vector<std::string>{" a@b.example", "c@d.example "}), "a@b.example, c@d.example");
  EXPECT_EQ(convert_email_to_str(std::vector<std::string>{"Ann Lee <ann@b.example>", "\"Lee, Bo\" <bo@b.example>"}),
            "Ann Lee <ann@b.example>, \"Lee, Bo\" <bo@b.example>");
  try {
    (void)convert_email_to_str(std::vector<std::string>{"a@b.example", "oops"}, "mail_cc");
    ADD_FAILURE() << "accepted";
  } catch (const MessageInputError& e) {
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_STREQ(e.what(), "Invalid email address in mail_cc: \"oops\".");
  }
  EXPECT_THROW((void)convert_email_to_str(std::vector<std::string>{""}), MessageInputError);
}

TEST(ConvertEmailToStr, RecipientsReachTheParserAsTheyWereGiven) {
  const std::vector<std::string> to{"J\xC3\xBCrgen M\xC3\xBCller <jm@b.example>", "plain@b.example"};
  const std::vector<std::string> cc{"\"Lee, Ann\" <ann@b.example>", "=?utf-8?q?Eve?= <eve@b.example>"};
  const std::string bytes = set_email_message({.mail_to = convert_email_to_str(to, "mail_to"),
                                               .mail_cc = convert_email_to_str(cc, "mail_cc"),
                                               .mail_from = "Z\xC3\xA9 Sender <z@b.example>"});
  const json::Object parsed = testing::parse_with_python(bytes);
  const auto& addresses = parsed.at("addresses").as_object();
  EXPECT_EQ(json::dump(addresses.at("To")),
            R"([["Jürgen Müller","jm@b.example"],["","plain@b.example"]])");
  EXPECT_EQ(json::dump(addresses.at("Cc")), R"([["Lee, Ann","ann@b.example"],["=?utf-8?q?Eve?=","eve@b.example"]])");
  EXPECT_EQ(json::dump(addresses.at("From")), R"([["Zé Sender","z@b.example"]])");
  EXPECT_EQ(json::dump(addresses.at("Bcc")), "[]");
}

}  // namespace
}  // namespace vesk::google_mail::mime
