// The fake Gmail reads a body field under either name Google's JSON accepts,
// so a test passes or fails for what we send, not for how a key is spelt.
#include "fakes/fake_gmail.hpp"
#include "fakes/fake_google.hpp"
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
  const auto client = http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", google.remap()}}, false));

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

}  // namespace
}  // namespace vesk::google_mail::testing
