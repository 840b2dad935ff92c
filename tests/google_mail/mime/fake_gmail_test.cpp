// Messages built here travel through the Google API client to the fake Gmail
// and back, as they would to Gmail: the fake must read what the builder
// writes, and refuse what Gmail refuses, for the plugin's tests to mean much.

#include "fakes/fake_gmail.hpp"
#include "google/client/api_client.hpp"
#include "google/client/errors.hpp"
#include "google/client/user_credentials.hpp"
#include "google_mail/mime/address.hpp"
#include "google_mail/mime/body_decoding.hpp"
#include "google_mail/mime/message.hpp"
#include "host/crypto/base64.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace vesk::google_mail::mime {
namespace {

using google::client::ApiClient;
using google::client::ApiMethod;
using google::client::GoogleApiError;

constexpr ApiMethod kSend{"POST", "users/{userId}/messages/send"};
constexpr ApiMethod kGet{"GET", "users/{userId}/messages/{id}"};
constexpr ApiMethod kList{"GET", "users/{userId}/messages"};
constexpr ApiMethod kModify{"POST", "users/{userId}/messages/{id}/modify"};
constexpr ApiMethod kTrash{"POST", "users/{userId}/messages/{id}/trash"};
constexpr ApiMethod kUntrash{"POST", "users/{userId}/messages/{id}/untrash"};
constexpr ApiMethod kDraftDelete{"DELETE", "users/{userId}/drafts/{id}"};
constexpr ApiMethod kLabelDelete{"DELETE", "users/{userId}/labels/{id}"};
constexpr ApiMethod kDelete{"DELETE", "users/{userId}/messages/{id}"};
constexpr ApiMethod kAttachment{"GET", "users/{userId}/messages/{messageId}/attachments/{id}"};
constexpr ApiMethod kDraftCreate{"POST", "users/{userId}/drafts"};
constexpr ApiMethod kDraftUpdate{"PUT", "users/{userId}/drafts/{id}"};
constexpr ApiMethod kDraftGet{"GET", "users/{userId}/drafts/{id}"};
constexpr ApiMethod kDraftSend{"POST", "users/{userId}/drafts/send"};
constexpr ApiMethod kThreadGet{"GET", "users/{userId}/threads/{id}"};
constexpr ApiMethod kThreadModify{"POST", "users/{userId}/threads/{id}/modify"};
constexpr ApiMethod kLabelsList{"GET", "users/{userId}/labels"};
constexpr ApiMethod kLabelCreate{"POST", "users/{userId}/labels"};
constexpr ApiMethod kLabelGet{"GET", "users/{userId}/labels/{id}"};
constexpr ApiMethod kLabelPatch{"PATCH", "users/{userId}/labels/{id}"};
constexpr ApiMethod kLabelUpdate{"PUT", "users/{userId}/labels/{id}"};
constexpr ApiMethod kVacationSet{"PUT", "users/{userId}/settings/vacation"};
constexpr ApiMethod kVacationGet{"GET", "users/{userId}/settings/vacation"};
constexpr ApiMethod kProfile{"GET", "users/{userId}/profile"};

constexpr const char* kUser = "ada@example.com";

class FakeGmailTest : public ::testing::Test {
 protected:
  FakeGmailTest() : http(std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(google.remap()))) {
    google.add_account({.email = kUser, .name = "Ada"});
  }

  ApiClient gmail(std::string token = {}) {
    auto credentials = std::make_shared<google::client::UserCredentials>(google::client::UserCredentialsData{
        .token = token.empty() ? google.issue_access_token(kUser) : token,
        .token_uri = "https://oauth2.googleapis.com/token",
        .client_id = google.client_id(),
        .client_secret = google.client_secret()});
    return ApiClient::build("gmail", "v1", credentials, http);
  }

  json::Object call(const ApiMethod& method, json::Object params, std::string token = {}) {
    if (!params.contains("userId")) params["userId"] = "me";
    return gmail(std::move(token)).request(method, std::move(params)).execute().as_object();
  }

  int refusal(const ApiMethod& method, json::Object params, std::string token = {}) {
    try {
      (void)call(method, std::move(params), std::move(token));
    } catch (const GoogleApiError& e) {
      return e.google_status();
    } catch (const host::VeskException& e) {
      return e.status_code();
    }
    return 200;
  }

  static std::string message_with(std::string_view to, std::string_view subject, std::string_view body) {
    return set_email_message({.mail_to = std::string(to), .mail_from = "me", .mail_subject = std::string(subject),
                              .mail_body = std::string(body)});
  }

  fakes::FakeGoogle google;
  fakes::FakeGmail fake{google};
  std::shared_ptr<http::CurlClient> http;
};

TEST_F(FakeGmailTest, ASentMessageReadsBackPartByPartAsGmailWouldShowIt) {
  const std::string pdf("%PDF\x00\x01\xFF", 7);
  const std::string bytes = set_email_message(
      {.mail_to = convert_email_to_str(std::vector<std::string>{"Bo <bo@example.com>"}, "mail_to"),
       .mail_from = "me",
       .mail_subject = "Report",
       .mail_body = "<p>Gr\xC3\xBC\xC3\x9F" "e</p>",
       .mail_attachments = {record::InputFile(std::make_shared<record::FileStream>(pdf), "q3.pdf")}});
  const json::Object sent = call(kSend, {{"body", json::Object{{"raw", encode_raw(bytes)}}}});
  EXPECT_EQ(sent.at("labelIds"), json::Array{"SENT"});
  ASSERT_EQ(fake.sent_messages(kUser).size(), 1u);
  EXPECT_EQ(fake.sent_messages(kUser)[0], bytes);

  const std::string id(sent.at("id").as_string());
  const json::Object full = call(kGet, {{"id", id}, {"format", "full"}});
  const json::Object decoded = decode_email_body(full);
  const auto& payload = decoded.at("payload").as_object();
  EXPECT_EQ(payload.at("mimeType"), "multipart/mixed");
  EXPECT_EQ(fakes::FakeGmail::header_of(payload, "To"), "Bo <bo@example.com>");
  EXPECT_EQ(fakes::FakeGmail::header_of(payload, "Subject"), "Report");
  const auto& parts = payload.at("parts").as_array();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].at("body").at("data"), "\n<p>Gr\xC3\xBC\xC3\x9F" "e</p>\n");
  EXPECT_EQ(parts[1].at("filename"), "q3.pdf");
  EXPECT_EQ(parts[1].at("mimeType"), "application/pdf");

  const json::Object attachment =
      call(kAttachment, {{"messageId", id}, {"id", parts[1].at("body").at("attachmentId")}});
  EXPECT_EQ(host::crypto::base64url_decode(attachment.at("data").as_string()), pdf);

  const json::Object raw = call(kGet, {{"id", id}, {"format", "raw"}});
  EXPECT_EQ(decode_email_body(raw).at("raw").as_string(), bytes);
  EXPECT_EQ(call(kProfile, {}).at("emailAddress"), kUser);
}

TEST_F(FakeGmailTest, RefusesWhatGmailRefuses) {
  const std::string id = fake.add_message(kUser, {.raw = message_with("a@example.com", "Hi", "x")});
  const std::string expired = google.issue_access_token(kUser);
  google.expire_access_token(expired);
  const std::string outsider = google.issue_access_token(kUser, {"https://www.googleapis.com/auth/drive"});
  struct Case {
    const char* name;
    ApiMethod method;
    json::Object params;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"unknown message", kGet, {{"id", "nope"}}, "", 404},
      {"undefined query parameter", kGet, {{"id", id}, {"view", "all"}}, "", 400},
      {"format Gmail does not know", kGet, {{"id", id}, {"format", "html"}}, "", 400},
      {"raw that is not base64url", kSend, {{"body", json::Object{{"raw", "***"}}}}, "", 400},
      {"message without recipients", kSend, {{"body", json::Object{{"raw", encode_raw(message_with("", "x", "y"))}}}},
       "", 400},
      {"body member the resource lacks", kSend, {{"body", json::Object{{"raw", "eA=="}, {"thread", "t"}}}}, "", 400},
      {"unknown thread", kSend,
       {{"body", json::Object{{"raw", encode_raw(message_with("a@example.com", "x", "y"))}, {"threadId", "nope"}}}},
       "", 404},
      {"unknown label", kModify, {{"id", id}, {"body", json::Object{{"addLabelIds", json::Array{"Label_404"}}}}}, "",
       400},
      {"label colour off the palette", kLabelCreate,
       {{"body", json::Object{{"name", "Red"}, {"color", json::Object{{"backgroundColor", "#ff0000"}}}}}}, "", 400},
      {"label name of a system label", kLabelCreate, {{"body", json::Object{{"name", "inbox"}}}}, "", 409},
      {"system label changed", kLabelPatch, {{"id", "INBOX"}, {"body", json::Object{{"name", "In"}}}}, "", 400},
      {"vacation member Gmail lacks", kVacationSet, {{"body", json::Object{{"auto_reply", true}}}}, "", 400},
      {"vacation ending before it starts", kVacationSet,
       {{"body", json::Object{{"startTime", 2000}, {"endTime", 1000}}}}, "", 400},
      {"another user's mailbox", kGet, {{"userId", "bo@example.com"}, {"id", id}}, "", 403},
      {"expired token", kGet, {{"id", id}}, expired, 401},
      {"token without a Gmail scope", kGet, {{"id", id}}, outsider, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.method, c.params, c.token), c.status);
  }
}

TEST_F(FakeGmailTest, ListsFilterByQueryAndLabelsAndPage) {
  const std::string label = fake.add_label(kUser, {{"name", "Work"}});
  fake.add_message(kUser, {.label_ids = {"INBOX"}, .raw = message_with("a@example.com", "Quarterly numbers", "q")});
  fake.add_message(kUser, {.label_ids = {"INBOX", "UNREAD", label}, .raw = message_with("b@example.com", "Lunch", "l")});
  fake.add_message(kUser, {.label_ids = {"TRASH", "UNREAD"}, .raw = message_with("c@example.com", "Old lunch", "o")});
  const auto count_of = [](const json::Object& answer) {
    const auto* list = answer.if_contains("messages");
    return list == nullptr ? 0 : list->as_array().size();
  };
  struct Case {
    const char* name;
    json::Object params;
    std::size_t count;
  };
  const Case cases[] = {
      {"everything but spam and trash", {{"q", ""}}, 2},
      {"trash included", {{"includeSpamTrash", true}}, 3},
      {"is:unread", {{"q", "is:unread"}}, 1},
      {"label by name", {{"q", "label:work"}}, 1},
      {"label ids", {{"labelIds", json::Array{"INBOX", label}}}, 1},
      {"words and header terms", {{"q", "lunch to:c@example"}, {"includeSpamTrash", true}}, 1},
      {"first page", {{"maxResults", 1}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_of(call(kList, c.params)), c.count);
  }
  const json::Object first = call(kList, {{"maxResults", 1}});
  const json::Object second = call(kList, {{"maxResults", 1}, {"pageToken", first.at("nextPageToken")}});
  EXPECT_NE(first.at("messages").at(0).at("id"), second.at("messages").at(0).at("id"));
  EXPECT_FALSE(second.contains("nextPageToken"));
}

TEST_F(FakeGmailTest, DraftsThreadsLabelsAndVacationChangeTheMailbox) {
  // Drafts: create, update (a new message), send.
  const json::Object draft = call(kDraftCreate, {{"body", json::Object{{"message", json::Object{{"raw", encode_raw(
      message_with("", "Draft", "v1"))}}}}}});
  const std::string draft_id(draft.at("id").as_string());
  EXPECT_EQ(refusal(kDraftSend, {{"body", json::Object{{"id", draft_id}}}}), 400) << "no recipient yet";
  (void)call(kDraftUpdate, {{"id", draft_id}, {"body", json::Object{{"message", json::Object{{"raw", encode_raw(
      message_with("bo@example.com", "Draft", "v2"))}}}}}});
  const json::Object got = decode_email_body(call(kDraftGet, {{"id", draft_id}}));
  EXPECT_EQ(got.at("message").at("payload").at("body").at("data"), "\nv2\n");
  const json::Object sent = call(kDraftSend, {{"body", json::Object{{"id", draft_id}}}});
  EXPECT_EQ(sent.at("labelIds"), json::Array{"SENT"});
  EXPECT_TRUE(fake.draft_ids(kUser).empty());
  EXPECT_EQ(refusal(kDraftGet, {{"id", draft_id}}), 404);

  // Threads: a reply joins the thread; modify changes every message of it.
  const std::string reply = encode_raw(message_with("bo@example.com", "Re: Draft", "again"));
  (void)call(kSend, {{"body", json::Object{{"raw", reply}, {"threadId", sent.at("threadId")}}}});
  const json::Object thread = call(kThreadModify, {{"id", sent.at("threadId")},
                                                   {"body", json::Object{{"addLabelIds", json::Array{"STARRED"}},
                                                                         {"removeLabelIds", nullptr}}}});
  ASSERT_EQ(thread.at("messages").as_array().size(), 2u);
  EXPECT_EQ(call(kThreadGet, {{"id", sent.at("threadId")}, {"format", "minimal"}}).at("messages").at(1).at("labelIds"),
            (json::Array{"SENT", "STARRED"}));

  // Labels: counts, patch keeps what it is not given, update resets it.
  const json::Object label = call(kLabelCreate, {{"body", json::Object{{"name", "Team"},
                                                                       {"labelListVisibility", "labelHide"},
                                                                       {"color", json::Object{{"backgroundColor", "#16a766"},
                                                                                              {"textColor", "#ffffff"}}}}}});
  const std::string label_id(label.at("id").as_string());
  (void)call(kModify, {{"id", sent.at("id")}, {"body", json::Object{{"addLabelIds", json::Array{label_id}}}}});
  json::Object details = call(kLabelGet, {{"id", label_id}});
  EXPECT_EQ(details.at("messagesTotal"), 1);
  EXPECT_EQ(details.at("threadsTotal"), 1);
  EXPECT_EQ(details.at("color").at("backgroundColor"), "#16a766");
  (void)call(kLabelPatch, {{"id", label_id}, {"body", json::Object{{"name", "Team 2"}}}});
  EXPECT_EQ(call(kLabelGet, {{"id", label_id}}).at("labelListVisibility"), "labelHide");
  (void)call(kLabelUpdate, {{"id", label_id}, {"body", json::Object{{"name", "Team 3"}}}});
  details = call(kLabelGet, {{"id", label_id}});
  EXPECT_FALSE(details.contains("labelListVisibility"));
  EXPECT_FALSE(details.contains("color"));
  const json::Array labels = call(kLabelsList, {}).at("labels").as_array();
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](const json::Value& l) { return l.at("id").as_string() == label_id; }));

  // Trash, untrash, label and draft removal, delete.
  EXPECT_EQ(call(kTrash, {{"id", sent.at("id")}}).at("labelIds"), (json::Array{"SENT", "STARRED", label_id, "TRASH"}));
  EXPECT_EQ(call(kUntrash, {{"id", sent.at("id")}}).at("labelIds"), (json::Array{"SENT", "STARRED", label_id}));
  (void)call(kLabelDelete, {{"id", label_id}});
  EXPECT_EQ(fake.message(kUser, std::string(sent.at("id").as_string()), "minimal")->at("labelIds"),
            (json::Array{"SENT", "STARRED"}));
  EXPECT_EQ(refusal(kLabelGet, {{"id", label_id}}), 404);
  const std::string other = fake.add_draft(kUser, message_with("bo@example.com", "Later", "z"));
  (void)call(kDraftDelete, {{"id", other}});
  EXPECT_TRUE(fake.draft_ids(kUser).empty());
  (void)call(kDelete, {{"id", sent.at("id")}});
  EXPECT_EQ(refusal(kDelete, {{"id", sent.at("id")}}), 404);

  // Vacation: int64 times come back as text, as Gmail writes them.
  (void)call(kVacationSet, {{"body", json::Object{{"enableAutoReply", true},
                                                  {"responseSubject", "Away"},
                                                  {"startTime", 1000},
                                                  {"endTime", 2000}}}});
  EXPECT_EQ(json::dump(call(kVacationGet, {})),
            R"({"enableAutoReply":true,"responseSubject":"Away","startTime":"1000","endTime":"2000"})");
}

}  // namespace
}  // namespace vesk::google_mail::mime
