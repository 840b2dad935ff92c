// The fake Gmail reads a body field under either name Google's JSON accepts,
// so a test passes or fails for what we send, not for how a key is spelt.
#include "fakes/fake_gmail.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/google_refusal.hpp"
#include "fakes/test_http_client.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::google_mail::testing {
namespace {

TEST(FakeGmailFieldNames, EitherNameButNotAMixOrBoth) {
  fakes::FakeGoogle google;
  fakes::FakeGmail gmail(google);
  const std::string me = "names@example.com";
  google.add_account({.email = me, .name = me});
  const std::string token = google.issue_access_token(me);
  const std::string id = gmail.add_label(me, {{"name", "Names"}});
  const auto client = vesk::fakes::test_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", google.remap()}}, false));

  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* label_list;  // afterwards
    const char* detail;      // part of Gmail's message for a refusal
  };
  const Case cases[] = {
      {"JSON name", R"({"labelListVisibility":"labelHide"})", 200, "labelHide", ""},
      {"original name", R"({"label_list_visibility":"labelShowIfUnread"})", 200, "labelShowIfUnread", ""},
      {"nested original names", R"({"color":{"background_color":"#fb4c2f","text_color":"#ffffff"}})", 200,
       "labelShowIfUnread", ""},
      {"a mix of the two", R"({"label_listVisibility":"labelHide"})", 400, "labelShowIfUnread",
       "Unknown name \\\"label_listVisibility"},
      {"one field under both names", R"({"labelListVisibility":"labelHide","label_list_visibility":"labelShow"})", 400,
       "labelShowIfUnread", "Duplicate field"},
      {"a value Gmail does not know", R"({"label_list_visibility":"often"})", 400, "labelShowIfUnread",
       "label.label_list_visibility"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = "PATCH";
    request.url = "https://gmail.googleapis.com/gmail/v1/users/me/labels/" + id;
    request.headers.add("Authorization", "Bearer " + token);
    request.body = http::RawBody{c.body, "application/json"};
    const http::Response answer = client->perform(request);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.detail), std::string::npos) << answer.body;
    const auto stored = gmail.label(me, id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->at("labelListVisibility"), c.label_list);
  }
  EXPECT_EQ(gmail.label(me, id)->at("color").at("backgroundColor"), "#fb4c2f");
}

// Members and parameters no method of Gmail defines are refused with
// Google's 400, nothing of the request done: a top-level "From" beside the
// message included, which Gmail's Message and Draft resources do not have.
TEST(FakeGmailUnknownNames, RefusedWithGooglesInvalidPayloadAnswer) {
  fakes::FakeGoogle google;
  fakes::FakeGmail gmail(google);
  const std::string me = "strict@example.com";
  google.add_account({.email = me, .name = me});
  const std::string token = google.issue_access_token(me);
  const std::string draft = gmail.add_draft(me, "To: a@example.com\nSubject: s\n\nx\n");
  const auto client = vesk::fakes::test_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", google.remap()}}, false));
  const std::string raw = "VG86IGFAZXhhbXBsZS5jb20NCg0KeA==";  // "To: a@example.com\r\n\r\nx"
  const std::string base = "https://gmail.googleapis.com/gmail/v1/users/me";

  struct Case {
    const char* name;
    const char* method;
    std::string target;  // after the mailbox
    std::string body;    // empty: none
    std::string message;
  };
  const Case cases[] = {
      {"send with a top-level From", "POST", "/messages/send", R"({"raw":")" + raw + R"(","From":"a@example.com"})",
       fakes::unknown_member_message("From")},
      {"draft with a top-level From", "POST", "/drafts", R"({"message":{"raw":")" + raw + R"("},"From":"x"})",
       fakes::unknown_member_message("From")},
      {"draft update with a top-level From", "PUT", "/drafts/" + draft,
       R"({"message":{"raw":")" + raw + R"("},"From":"x"})", fakes::unknown_member_message("From")},
      {"draft message member Gmail lacks", "POST", "/drafts", R"({"message":{"raw":")" + raw + R"(","sender":"x"}})",
       fakes::unknown_member_message("message.sender")},
      {"list parameter Gmail lacks", "GET", "/messages?maxResults=5&sort=date", "", fakes::unknown_param_message("sort")},
      {"send parameter Gmail lacks", "POST", "/messages/send?supportsAllDrives=true", R"({"raw":")" + raw + R"("})",
       fakes::unknown_param_message("supportsAllDrives")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent_before = gmail.sent_messages(me).size();
    const auto drafts_before = gmail.draft_ids(me).size();
    http::Request request;
    request.method = c.method;
    request.url = base + c.target;
    request.headers.add("Authorization", "Bearer " + token);
    if (!c.body.empty()) request.body = http::RawBody{c.body, "application/json"};
    const http::Response answer = client->perform(request);
    EXPECT_TRUE(fakes::is_invalid_payload(answer.status, answer.body, c.message));
    EXPECT_EQ(gmail.sent_messages(me).size(), sent_before);
    EXPECT_EQ(gmail.draft_ids(me).size(), drafts_before);
  }
  // The same bodies without the unknown name pass.
  http::Request send;
  send.method = "POST";
  send.url = base + "/messages/send";
  send.headers.add("Authorization", "Bearer " + token);
  send.body = http::RawBody{R"({"raw":")" + raw + R"("})", "application/json"};
  EXPECT_EQ(client->perform(send).status, 200);
}

}  // namespace
}  // namespace vesk::google_mail::testing
