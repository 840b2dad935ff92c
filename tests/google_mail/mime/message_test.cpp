#include "google_mail/mime/errors.hpp"
#include "google_mail/mime/message.hpp"
#include "google_mail/mime/python_parser.hpp"
#include "host/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vesk::google_mail::mime {
namespace {

using testing::parse_with_python;

std::vector<std::string> header_names(const json::Object& part) {
  std::vector<std::string> names;
  for (const auto& pair : part.at("headers").as_array()) names.emplace_back(pair.as_array()[0].as_string());
  return names;
}

std::string header_value(const json::Object& part, std::string_view name) {
  for (const auto& pair : part.at("headers").as_array()) {
    if (pair.as_array()[0].as_string() == name) return std::string(pair.as_array()[1].as_string());
  }
  return "<absent>";
}

std::string text(const json::Object& part, std::string_view key) {
  const auto* v = part.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : "<none>";
}

record::InputFile file(std::optional<std::string> name, std::string content) {
  return record::InputFile(std::make_shared<record::FileStream>(std::move(content)), std::move(name));
}

void expect_no_defects(const json::Object& part) {
  EXPECT_TRUE(part.at("defects").as_array().empty()) << json::dump(part);
  if (const auto* parts = part.if_contains("parts")) {
    for (const auto& p : parts->as_array()) expect_no_defects(p.as_object());
  }
}

void expect_lines_within(const std::string& message, std::size_t limit) {
  std::size_t start = 0;
  while (start < message.size()) {
    const auto end = message.find('\n', start);
    const auto stop = end == std::string::npos ? message.size() : end;
    EXPECT_LE(stop - start, limit) << message.substr(start, stop - start);
    start = stop + 1;
  }
}

TEST(SetEmailMessage, SinglePartChoosesTheTransferEncodingForItsBody) {
  struct Case {
    const char* name;
    std::string body;
    const char* encoding;
  };
  const std::string long_ascii = "<p>" + std::string(200, 'a') + "</p>";
  std::string long_cyrillic;
  for (int i = 0; i < 120; ++i) long_cyrillic += "\xD0\x96";  // Ж
  const Case cases[] = {
      {"short ASCII lines", "<p>Hello, world</p>\nsecond line", "7bit"},
      {"short lines with UTF-8", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xF0\x9F\x98\x80", "8bit"},
      {"a long ASCII line", long_ascii, "quoted-printable"},
      {"a long line of letters beyond ASCII", long_cyrillic, "base64"},
      {"an empty body", "", "7bit"},
      {"CRLF line ends", "one\r\ntwo\rthree", "7bit"},
  };
  std::vector<std::string> built;
  for (const auto& c : cases) built.push_back(set_email_message({.mail_to = "a@b.example", .mail_body = c.body}));
  const auto parsed_all = parse_with_python(built);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& bytes = built[i];
    const json::Object& parsed = parsed_all[i];
    expect_no_defects(parsed);
    EXPECT_EQ(text(parsed, "content_type"), "text/html");
    EXPECT_EQ(text(parsed, "charset"), "utf-8");
    EXPECT_EQ(text(parsed, "cte"), c.encoding);
    std::string expected = c.body;
    for (std::size_t at = 0; (at = expected.find('\r', at)) != std::string::npos;) {
      if (at + 1 < expected.size() && expected[at + 1] == '\n') {
        expected.erase(at, 1);
      } else {
        expected[at] = '\n';
      }
    }
    EXPECT_EQ(text(parsed, "text"), "\n" + expected + "\n");
    expect_lines_within(bytes, 998);
  }
}

TEST(SetEmailMessage, HeaderFieldsComeInTheirOrderAndThreadingOnlyWhenGiven) {
  struct Case {
    const char* name;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> references;
    std::vector<record::InputFile> files;
    std::vector<std::string> names;
  };
  const std::vector<std::string> single{"Content-Type", "Content-Transfer-Encoding", "MIME-Version", "To", "From",
                                        "Subject", "Cc", "Bcc"};
  const std::vector<std::string> multi{"Content-Type", "MIME-Version", "To", "From", "Subject", "Cc", "Bcc"};
  const auto with = [](std::vector<std::string> names, std::initializer_list<const char*> more) {
    for (const char* m : more) names.emplace_back(m);
    return names;
  };
  const Case cases[] = {
      {"no threading", std::nullopt, std::nullopt, {}, single},
      {"empty threading texts", "", "", {}, single},
      {"both threading fields", "<a@mail>", "<r@mail>", {}, with(single, {"In-Reply-To", "References"})},
      {"references only", std::nullopt, "<r@mail>", {}, with(single, {"References"})},
      {"multipart with threading", "<a@mail>", "<r@mail>", {file("a.txt", "x")},
       with(multi, {"In-Reply-To", "References"})},
  };
  std::vector<std::string> built;
  for (const auto& c : cases) {
    built.push_back(set_email_message({.mail_to = "to@b.example",
                                       .mail_from = "me",
                                       .mail_subject = "Hi",
                                       .mail_attachments = c.files,
                                       .in_reply_to = c.in_reply_to,
                                       .references = c.references}));
  }
  const auto parsed_all = parse_with_python(built);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const json::Object& parsed = parsed_all[i];
    EXPECT_EQ(header_names(parsed), c.names);
    EXPECT_EQ(header_value(parsed, "To"), "to@b.example");
    EXPECT_EQ(header_value(parsed, "From"), "me");
    EXPECT_EQ(header_value(parsed, "Cc"), "");
    EXPECT_EQ(header_value(parsed, "MIME-Version"), "1.0");
  }
}

TEST(SetEmailMessage, AttachmentsMakeAMixedMessageWithTheHtmlPartFirst) {
  const std::string binary("\x00\x01\xFF\xFE%PDF-1.7\n\r\n", 14);
  const std::string big(5000, 'z');
  std::string long_unicode_name;
  for (int i = 0; i < 150; ++i) long_unicode_name += "\xC3\xBC";
  long_unicode_name += ".pdf";
  struct Case {
    const char* name;
    std::string body;
    std::vector<record::InputFile> files;
    const char* html_charset;
    const char* html_encoding;
    std::vector<std::pair<std::string, std::string>> types_and_names;
  };
  const Case cases[] = {
      {"ASCII body, a PDF and an unknown type",
       "<b>Report</b>",
       {file("report.PDF", binary), file("data.zzqx", big)},
       "us-ascii",
       "7bit",
       {{"application/pdf", "report.PDF"}, {"application/octet-stream", "data.zzqx"}}},
      {"UTF-8 body, names beyond ASCII and with quotes",
       "Gr\xC3\xBC\xC3\x9F" "e",
       {file("Bericht \xC3\x9C" "bersicht.pdf", "pdf"), file("say \"hi\" \\ now.txt", "hi")},
       "utf-8",
       "base64",
       {{"application/pdf", "Bericht \xC3\x9C" "bersicht.pdf"}, {"text/plain", "say \"hi\" \\ now.txt"}}},
      {"an empty name", "x", {file("", "")}, "us-ascii", "7bit", {{"application/octet-stream", ""}}},
      {"names too long for one line",
       "x",
       {file(long_unicode_name, "a"), file(std::string(300, 'n') + ".txt", "b")},
       "us-ascii",
       "7bit",
       {{"application/pdf", long_unicode_name}, {"text/plain", std::string(300, 'n') + ".txt"}}},
  };
  std::vector<std::string> built;
  for (const auto& c : cases) {
    built.push_back(set_email_message({.mail_to = "a@b.example", .mail_body = c.body, .mail_attachments = c.files}));
  }
  const auto parsed_all = parse_with_python(built);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string& bytes = built[i];
    const json::Object& parsed = parsed_all[i];
    expect_no_defects(parsed);
    EXPECT_EQ(text(parsed, "content_type"), "multipart/mixed");
    const auto& parts = parsed.at("parts").as_array();
    ASSERT_EQ(parts.size(), c.files.size() + 1);
    const auto& html = parts[0].as_object();
    EXPECT_EQ(text(html, "content_type"), "text/html");
    EXPECT_EQ(text(html, "charset"), c.html_charset);
    EXPECT_EQ(text(html, "cte"), c.html_encoding);
    EXPECT_EQ(header_names(html), (std::vector<std::string>{"Content-Type", "MIME-Version", "Content-Transfer-Encoding"}));
    EXPECT_EQ(text(html, "text"), "\n" + c.body + "\n");
    for (std::size_t f = 0; f < c.files.size(); ++f) {
      const auto& part = parts[f + 1].as_object();
      EXPECT_EQ(text(part, "content_type"), c.types_and_names[f].first);
      EXPECT_EQ(text(part, "filename"), c.types_and_names[f].second);
      EXPECT_EQ(text(part, "cte"), "base64");
      EXPECT_EQ(header_names(part), (std::vector<std::string>{"Content-Type", "MIME-Version",
                                                              "Content-Transfer-Encoding", "Content-Disposition"}));
      const std::string content = c.files[f].file().content();
      if (part.contains("text")) {
        EXPECT_EQ(text(part, "text"), content);
      } else {
        EXPECT_EQ(host::crypto::base64_decode(text(part, "base64")), content);
      }
    }
    expect_lines_within(bytes, 998);
  }
}

TEST(SetEmailMessage, AttachmentsAreReadWholeAndPlainNamesAreQuotedAsTheyAre) {
  auto upload = file("notes.txt", "whole content");
  (void)upload.file().read(6);  // someone already read part of the stream
  const std::string bytes = set_email_message({.mail_to = "a@b.example", .mail_attachments = {upload}});
  EXPECT_NE(bytes.find("Content-Disposition: attachment; filename=\"notes.txt\"\n"), std::string::npos) << bytes;
  const json::Object parsed = parse_with_python(bytes);
  EXPECT_EQ(text(parsed.at("parts").as_array()[1].as_object(), "text"), "whole content");
}

TEST(SetEmailMessage, HeaderValuesCannotAddHeaderFields) {
  struct Case {
    const char* name;
    EmailMessage message;
    const char* field;
  };
  const Case cases[] = {
      {"subject with LF", {.mail_subject = "Hi\nBcc: victim@evil.example"}, "mail_subject"},
      {"subject with CR", {.mail_subject = "Hi\rX-Spam: no"}, "mail_subject"},
      {"sender with a line break", {.mail_from = "me\nBcc: victim@evil.example"}, "mail_from"},
      {"In-Reply-To with a line break", {.in_reply_to = "<a@b>\r\nBcc: v@e.example"}, "in_reply_to"},
      {"References with a line break", {.references = "<a@b>\nX: y"}, "references"},
      {"recipient text with a line break", {.mail_cc = "a@b.example\nBcc: v@e.example"}, "mail_cc"},
      {"file name with a line break",
       {.mail_attachments = {file("a.txt\nContent-Type: text/html", "x")}},
       "mail_attachments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)set_email_message(c.message);
      ADD_FAILURE() << "accepted";
    } catch (const MessageInputError& e) {
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW((void)set_email_message({.mail_attachments = {file(std::nullopt, "x")}}), MessageInputError);
}

TEST(SetEmailMessage, TextBeyondAsciiAndLongValuesRoundTripThroughTheHeader) {
  const std::string long_words = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "word" + std::to_string(i) + " ";
    return s + "end";
  }();
  std::string long_unicode;
  for (int i = 0; i < 60; ++i) long_unicode += "\xE6\x97\xA5 ";  // 日
  const std::string subjects[] = {
      "Plain subject",
      "Caf\xC3\xA9 \xE2\x80\x94 r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x8E",
      long_words,
      long_unicode + "end",
      "=?utf-8?b?not-really?= stays text",
      "tab\tinside",
      std::string(1500, 'x'),
      std::string(70, 'a') + std::string(20, ' ') + "b",
  };
  std::vector<std::string> built;
  for (const auto& subject : subjects) built.push_back(set_email_message({.mail_subject = subject, .references = long_words}));
  const auto parsed_all = parse_with_python(built);
  for (std::size_t i = 0; i < std::size(subjects); ++i) {
    const std::string& subject = subjects[i];
    SCOPED_TRACE(subject);
    const std::string& bytes = built[i];
    const json::Object& parsed = parsed_all[i];
    expect_no_defects(parsed);
    EXPECT_EQ(header_value(parsed, "Subject"), subject);
    EXPECT_EQ(header_value(parsed, "References"), long_words);
    const auto header_end = bytes.find("\n\n");
    expect_lines_within(bytes.substr(0, header_end), 998);
  }
  // ASCII words fold at blanks within 78 characters.
  const std::string bytes = set_email_message({.mail_subject = long_words});
  expect_lines_within(bytes.substr(0, bytes.find("\n\n")), 78);
}

TEST(EncodeRaw, IsPaddedBase64WithTheUrlAlphabet) {
  EXPECT_EQ(encode_raw("\xFB\xFF"), "-_8=");
  EXPECT_EQ(encode_raw("ab"), "YWI=");
  EXPECT_EQ(encode_raw(""), "");
  const std::string message = set_email_message({.mail_to = "a@b.example", .mail_body = "x"});
  EXPECT_EQ(host::crypto::base64url_decode(encode_raw(message)), message);
}

}  // namespace
}  // namespace vesk::google_mail::mime
