#include "google_mail/mime/body_decoding.hpp"
#include "host/crypto/base64.hpp"
#include "host/runtime/executor.hpp"

#include <gtest/gtest.h>

namespace vesk::google_mail::mime {
namespace {

std::string b64url(std::string_view text) { return host::crypto::base64url_encode(text, true); }

TEST(DecodeBodyText, ReadsGmailDataLenientlyButOnlyAsWholeUtf8) {
  struct Case {
    const char* name;
    std::string encoded;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"padded URL-safe", b64url("\xEF\xBB\xBFHi \xF0\x9F\x98\x80 ?>"), "\xEF\xBB\xBFHi \xF0\x9F\x98\x80 ?>"},
      {"standard alphabet too", "Pz4/Pg==", "?>?>"},
      {"URL-safe alphabet", "Pz4_Pg==", "?>?>"},
      {"line breaks and blanks skipped", "SGVs\r\nbG8g\n d29y bGQ=", "Hello world"},
      {"complete groups need no padding", "SGVsbG8h", "Hello!"},
      {"missing padding leaves the group open", "SGVsbG8", std::nullopt},
      {"one dangling character", "SGVsbG8hA", std::nullopt},
      {"padding ends the data", "SGk=SGVsbG8", "Hi"},
      {"padding before a group's second character is skipped", "S=Gk=", "Hi"},
      {"invalid UTF-8", b64url("caf\xE9"), std::nullopt},
      {"overlong form", b64url("\xC0\xAF"), std::nullopt},
      {"encoded surrogate", b64url("\xED\xA0\x80"), std::nullopt},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_body_text(c.encoded), c.expected);
  }
}

TEST(DecodeEmailBody, DecodesEveryPartInPlaceAndKeepsEverythingElse) {
  const json::Value input = json::parse(R"({
    "id": "m1", "labelIds": ["INBOX", "UNREAD"], "raw": 5,
    "payload": {
      "mimeType": "multipart/mixed",
      "body": {"size": 0},
      "parts": [
        {"mimeType": "multipart/alternative", "body": {"size": 0}, "parts": [
          {"partId": "0.0", "mimeType": "text/plain", "body": {"size": 5, "data": ")" + b64url("plain") + R"("}},
          {"partId": "0.1", "mimeType": "text/html", "body": {"data": ")" + b64url("<b>html</b>") + R"(", "size": 11}}
        ]},
        {"partId": "1", "mimeType": "application/pdf", "filename": "a.pdf", "body": {"attachmentId": "att-1", "size": 9}},
        {"partId": "2", "mimeType": "text/plain", "body": {"size": 4, "data": ")" + b64url("caf\xE9") + R"("}},
        {"partId": "3", "body": "not an object"}
      ]
    },
    "nested": [[{"raw": ")" + b64url("deep") + R"("}], {"raw": ")" + b64url("shallow") + R"("}]
  })");
  const std::string before = json::dump(input);
  const json::Object out = decode_email_body(input.as_object());
  EXPECT_EQ(json::dump(input), before) << "the input must stay unchanged";
  const json::Value expected = json::parse(R"({
    "id": "m1", "labelIds": ["INBOX", "UNREAD"], "raw": 5,
    "payload": {
      "mimeType": "multipart/mixed",
      "body": {"size": 0},
      "parts": [
        {"mimeType": "multipart/alternative", "body": {"size": 0}, "parts": [
          {"partId": "0.0", "mimeType": "text/plain", "body": {"size": 5, "data": "plain"}},
          {"partId": "0.1", "mimeType": "text/html", "body": {"data": "<b>html</b>", "size": 11}}
        ]},
        {"partId": "1", "mimeType": "application/pdf", "filename": "a.pdf", "body": {"attachmentId": "att-1", "size": 9}},
        {"partId": "2", "mimeType": "text/plain", "body": {"size": 4, "data": ")" + b64url("caf\xE9") + R"("}},
        {"partId": "3", "body": "not an object"}
      ]
    },
    "nested": [[{"raw": ")" + b64url("deep") + R"("}], {"raw": "shallow"}]
  })");
  EXPECT_EQ(json::dump(out), json::dump(expected));
}

TEST(DecodeEmailBody, PartsNestedAsDeepAsAnAnswerCanBeAreDecodedOnAFibersStack) {
  // Each part is an object in its parent's "parts" list: two levels of JSON,
  // so this is as deep as an answer the JSON reader accepts.
  const std::size_t parts = (json::kMaxDepth - 2) / 2;
  json::Object part{{"body", json::Object{{"data", b64url("innermost")}}}};
  for (std::size_t i = 0; i < parts; ++i) part = json::Object{{"parts", json::Array{std::move(part)}}};
  const json::Object message{{"payload", std::move(part)}};
  host::runtime::Executor executor(1);
  json::Object out = executor.submit([&] { return decode_email_body(message); }).get();
  const json::Value* innermost = &out.at("payload");
  while (innermost->as_object().contains("parts")) innermost = &innermost->at("parts").at(0);
  EXPECT_EQ(innermost->at("body").at("data"), "innermost");
}

TEST(DecodeEmailBody, ThreadsDraftsAndRawMessages) {
  const std::string rfc822 = "Subject: Hi\n\nBody \xE2\x9C\x93\n";
  const json::Value thread = json::parse(R"({"id": "t1", "messages": [{"id": "a", "raw": ")" + b64url(rfc822) +
                                         R"("}, {"id": "b", "payload": {"body": {"data": ")" + b64url("x") + R"("}}}]})");
  EXPECT_EQ(json::dump(decode_email_body(thread.as_object())),
            json::dump(json::Value(json::Object{
                {"id", "t1"},
                {"messages", json::Array{json::Object{{"id", "a"}, {"raw", rfc822}},
                                         json::Object{{"id", "b"},
                                                      {"payload", json::Object{{"body", json::Object{{"data", "x"}}}}}}}}})));
  const json::Value draft = json::parse(R"({"id": "d1", "message": {"raw": ")" + b64url(rfc822) + R"("}})");
  EXPECT_EQ(decode_email_body(draft.as_object()).at("message").at("raw").as_string(), rfc822);
}

}  // namespace
}  // namespace vesk::google_mail::mime
