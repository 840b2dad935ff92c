// The plugin "google_mail" end to end: the real server over HTTP and MCP,
// linked Gmail accounts seeded in the store, the fake Gmail behind Google's
// hosts. What we send is read back from the fake (parsed messages, recorded
// requests), never assumed.
#include "gmail_server.hpp"

#include "host/crypto/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace vesk::google_mail::testing {
namespace {

GmailServer& server() {
  static GmailServer instance;
  return instance;
}

fakes::FakeGmail& gmail() { return server().gmail(); }

// An address no other test, and no earlier repetition of this one, has used:
// the fake's mailboxes live as long as the server, each test starts on an
// empty one.
std::string fresh_address(std::string_view name) {
  static std::atomic<int> next{0};
  return std::string(name) + "-" + std::to_string(++next) + "@example.com";
}

std::string text_of(const json::Value& value) { return std::string(value.as_string()); }

// The last message the account sent, parsed by the fake as Gmail would.
json::Object last_sent(const std::string& email) {
  const auto sent = gmail().sent_messages(email);
  if (sent.empty()) throw std::runtime_error("nothing was sent");
  return fakes::FakeGmail::payload_of(sent.back());
}

std::string header(const json::Object& part, std::string_view name) { return fakes::FakeGmail::header_of(part, name); }

std::string raw_of(std::string_view text) {
  return "From: someone@example.com\nTo: x@example.com\nSubject: " + std::string(text) +
         "\nContent-Type: text/plain; charset=utf-8\n\nbody of " + std::string(text) + "\n";
}

TEST(GmailRoutes, CatalogueAndMcpToolsFollowTheRouteTable) {
  const std::vector<std::string> gmail_paths{
      "/create_draft",  "/list_drafts",    "/send_draft",        "/get_draft",     "/modify_draft",
      "/list_labels",   "/total_email_perlabel", "/get_label_details", "/create_labels", "/modify_labels",
      "/delete_labels", "/send_email",     "/list_emails",       "/get_email_details", "/modify_email",
      "/delete_email",  "/trash_email",    "/untrash_email",     "/list_threads",  "/thread_details",
      "/modify_thread", "/get_auto_reply", "/set_auto_reply",    "/get_attachment", "/userinfo"};
  const json::Array catalogue = server().catalogue();
  ASSERT_EQ(catalogue.size(), 7 + gmail_paths.size());
  for (std::size_t i = 0; i < gmail_paths.size(); ++i) {
    EXPECT_EQ(text_of(catalogue[7 + i].at("plugin_path")), gmail_paths[i]);
    EXPECT_EQ(text_of(catalogue[7 + i].at("method")), "POST");
  }

  const Caller caller = server().new_caller(fresh_address("tools"));
  const json::Value listed = server().rpc(caller, "tools/list", {});
  std::vector<std::string> tools;
  json::Value send_tool;
  for (const auto& tool : listed.at("result").at("tools").as_array()) {
    tools.push_back(text_of(tool.at("name")));
    if (tools.back() == "google_mail_send_email") send_tool = tool;
  }
  for (const char* name : {"google_mail_create_draft", "google_mail_label_stats", "google_mail_send_email",
                           "google_mail_modify_thread", "google_mail_set_auto_reply", "google_mail_userinfo"}) {
    EXPECT_NE(std::find(tools.begin(), tools.end(), name), tools.end()) << name;
  }
  EXPECT_EQ(std::find(tools.begin(), tools.end(), "google_mail_get_attachment"), tools.end());
  EXPECT_EQ(json::dump(send_tool).find("mail_attachments"), std::string::npos) << json::dump(send_tool);

  // A tool answers the envelope the route answers.
  const json::Value called = server().rpc(
      caller, "tools/call", {{"name", "google_mail_list_labels"}, {"arguments", json::Object{}}});
  const std::string text = json::dump(called);
  EXPECT_NE(text.find("INBOX"), std::string::npos) << text;
  EXPECT_EQ(json::dump(data_of(server().post(caller, "/list_labels"))).find("INBOX") != std::string::npos, true);
}

TEST(GmailRoutes, CallersWithoutAUsableGmailLinkAreRefused) {
  const Caller linked = server().new_caller(fresh_address("refusals"));
  const Caller google_only = server().new_caller(fresh_address("google-only"), "google");
  Caller no_token = linked;
  no_token.token.clear();
  Caller bad_token = linked;
  bad_token.token = "not-a-token";
  Caller master{kMasterKey, "", ""};
  struct Case {
    const char* name;
    const Caller* caller;
    int status;
  } const cases[]{{"no bearer token", &no_token, 401},
                  {"bad bearer token", &bad_token, 401},
                  {"master key without a default credential", &master, 401},
                  {"only a google integration", &google_only, 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/list_labels", "/get_auto_reply", "/userinfo"}) {
      EXPECT_EQ(server().post(*c.caller, path).status, c.status) << path;
    }
  }
  EXPECT_EQ(detail_of(server().post(google_only, "/list_labels")),
            "Integration does not exist: No account is linked to google_mail. Please integrate first.");
  // "/userinfo" acts for the Gmail account itself.
  EXPECT_EQ(data_of(server().post(linked, "/userinfo")).at("email"), linked.email.c_str());
  // Bodies are checked before anything else.
  EXPECT_EQ(server().post(linked, "/get_email_details", {}).status, 422);
  EXPECT_EQ(server().post(linked, "/get_email_details", {{"email_id", "x"}, {"format", "FULL"}}).status, 422);
  EXPECT_EQ(server().post(linked, "/list_emails", {{"label_ids", json::Array{"INBOX"}}}).status, 422);
}

TEST(GmailRoutes, SendEmailBuildsTheMessageGmailReceives) {
  const std::string me = fresh_address("sender");
  const Caller caller = server().new_caller(me);
  gmail().set_send_as(me, json::Array{json::Object{{"sendAsEmail", me}, {"isDefault", true},
                                                   {"signature", "<b>Ada</b> $1 \\n"}}});
  http::MultipartBody form{{{"mail_to", std::nullopt, "", "to@example.com"},
                            {"mail_to", std::nullopt, "", "Bo Lee <bo@example.com>"},
                            {"mail_cc", std::nullopt, "", "cc@example.com"},
                            {"mail_subject", std::nullopt, "", "Grüße"},
                            {"mail_body", std::nullopt, "", "<html><BODY>Hello</BODY></html>"},
                            {"include_signature", std::nullopt, "", "true"},
                            {"mail_attachments", "report.pdf", "application/pdf", "%PDF-1.4 fake"}}};
  const json::Value sent = data_of(server().post_form(caller, "/send_email", form));
  ASSERT_TRUE(sent.is_object());
  EXPECT_TRUE(sent.as_object().contains("thread_id")) << json::dump(sent);

  const json::Object message = last_sent(me);
  EXPECT_EQ(header(message, "To"), "to@example.com, Bo Lee <bo@example.com>");
  EXPECT_EQ(header(message, "Cc"), "cc@example.com");
  EXPECT_EQ(header(message, "From"), "me");
  EXPECT_NE(header(message, "Subject").find("=?utf-8?"), std::string::npos) << header(message, "Subject");
  const auto& parts = message.at("parts").as_array();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(fakes::FakeGmail::data_of(parts[0].as_object()),
            "\n<html><BODY>Hello<br><br><b>Ada</b> $1 \\n</BODY></html>\n");
  EXPECT_EQ(text_of(parts[1].at("filename")), "report.pdf");
  EXPECT_EQ(text_of(parts[1].at("mimeType")), "application/pdf");

  // A reply in a thread carries the thread id and the threading headers.
  const std::string thread = text_of(sent.at("thread_id"));
  http::MultipartBody reply{{{"mail_to", std::nullopt, "", "to@example.com"},
                             {"mail_body", std::nullopt, "", "plain"},
                             {"thread_id", std::nullopt, "", thread},
                             {"in_reply_to", std::nullopt, "", "<a@b>"},
                             {"references", std::nullopt, "", "<a@b>"}}};
  EXPECT_EQ(data_of(server().post_form(caller, "/send_email", reply)).at("thread_id"), json::Value(thread));
  const json::Object threaded = last_sent(me);
  EXPECT_EQ(header(threaded, "In-Reply-To"), "<a@b>");
  EXPECT_EQ(header(threaded, "References"), "<a@b>");
}

TEST(GmailRoutes, SignatureIsLookedUpOnlyWhenAsked) {
  const std::string me = fresh_address("signer");
  const Caller caller = server().new_caller(me);
  gmail().set_send_as(me, json::Array{json::Object{{"sendAsEmail", "alias@example.com"}, {"isDefault", true},
                                                   {"signature", ""}},
                                      json::Object{{"sendAsEmail", me}, {"signature", "--Sig"}}});
  struct Case {
    const char* name;
    const char* include;
    const char* expected_body;
    std::size_t send_as_reads;
    std::size_t profile_reads;  // the address serves only the signature lookup
  } const cases[]{{"not asked", "false", "\nplain\n", 0, 0},
                  {"asked, but the default alias has none", "true", "\nplain\n", 1, 1}};
  const auto profile_reads = [] { return server().google_requests("/gmail/v1/users/me/profile").size(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reads = server().google_requests("/gmail/v1/users/me/settings/sendAs").size();
    const auto profiles = profile_reads();
    http::MultipartBody form{{{"mail_to", std::nullopt, "", "to@example.com"},
                              {"mail_body", std::nullopt, "", "plain"},
                              {"include_signature", std::nullopt, "", c.include}}};
    (void)data_of(server().post_form(caller, "/send_email", form));
    EXPECT_EQ(fakes::FakeGmail::data_of(last_sent(me)), c.expected_body);
    EXPECT_EQ(server().google_requests("/gmail/v1/users/me/settings/sendAs").size(), reads + c.send_as_reads);
    EXPECT_EQ(profile_reads(), profiles + c.profile_reads);
  }
  gmail().set_send_as(me, json::Array{json::Object{{"sendAsEmail", me}, {"signature", "--Sig"}}});
  http::MultipartBody form{{{"mail_to", std::nullopt, "", "to@example.com"},
                            {"mail_body", std::nullopt, "", "plain"},
                            {"include_signature", std::nullopt, "", "true"}}};
  (void)data_of(server().post_form(caller, "/send_email", form));
  EXPECT_EQ(fakes::FakeGmail::data_of(last_sent(me)), "\nplain\n\n--Sig\n");
}

TEST(GmailRoutes, SendEmailRefusesWhatCannotBeSentSafely) {
  const std::string me = fresh_address("careful");
  const Caller caller = server().new_caller(me);
  struct Case {
    const char* name;
    http::MultipartBody form;
    int status;
    const char* names;  // a text the detail must hold
  } const cases[]{
      {"no recipient", {{{"mail_subject", std::nullopt, "", "s"}}}, 422, "mail_to"},
      {"one bad cc address",
       {{{"mail_to", std::nullopt, "", "ok@example.com"}, {"mail_cc", std::nullopt, "", "not an address"}}},
       400,
       "not an address"},
      {"a line break in the subject",
       {{{"mail_to", std::nullopt, "", "ok@example.com"}, {"mail_subject", std::nullopt, "", "a\r\nBcc: x@evil.test"}}},
       400,
       "mail_subject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = gmail().sent_messages(me).size();
    const http::Response answer = server().post_form(caller, "/send_email", c.form);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.body.find(c.names), std::string::npos) << answer.body;
    EXPECT_EQ(gmail().sent_messages(me).size(), before);
  }
}

TEST(GmailRoutes, MessagesListReadRelabelTrashAndDelete) {
  const std::string me = fresh_address("reader");
  const Caller caller = server().new_caller(me);
  const std::string id = gmail().add_message(me, {.raw = raw_of("Quarterly numbers")});

  const json::Value listed = data_of(server().post(caller, "/list_emails", {{"query", "  quarterly  "}}));
  ASSERT_EQ(listed.at("messages").as_array().size(), 1u) << json::dump(listed);
  EXPECT_EQ(listed.at("messages").at(0).at("id"), json::Value(id));
  const auto list_requests = server().google_requests("/gmail/v1/users/me/messages");
  ASSERT_FALSE(list_requests.empty());
  EXPECT_TRUE(list_requests.back().target.ends_with("&q=quarterly")) << list_requests.back().target;

  const json::Value encoded = data_of(server().post(caller, "/get_email_details", {{"email_id", id}}));
  const json::Value decoded =
      data_of(server().post(caller, "/get_email_details", {{"email_id", id}, {"decode", true}}));
  EXPECT_EQ(decoded.at("payload").at("body").at("data"), "body of Quarterly numbers\n") << json::dump(decoded);
  EXPECT_EQ(encoded.at("payload").at("body").at("data"),
            json::Value(host::crypto::base64url_encode("body of Quarterly numbers\n", true)));
  const json::Value raw =
      data_of(server().post(caller, "/get_email_details", {{"email_id", id}, {"format", "raw"}, {"decode", true}}));
  EXPECT_NE(text_of(raw.at("raw")).find("Subject: Quarterly numbers"), std::string::npos);

  const json::Value modified = data_of(server().post(
      caller, "/modify_email", {{"email_id", id}, {"add_labels", json::Array{"STARRED"}}, {"remove_labels", nullptr}}));
  const auto& labels = modified.at("label_ids").as_array();
  EXPECT_NE(std::find(labels.begin(), labels.end(), json::Value("STARRED")), labels.end());

  EXPECT_EQ(data_of(server().post(caller, "/trash_email", {{"email_id", id}})),
            json::parse(R"({"message":"Email with ID )" + id + R"( moved to trash successfully.","email_id":")" +
                        id + "\"}"));
  EXPECT_NE(json::dump(data_of(server().post(caller, "/untrash_email", {{"email_id", id}}))).find(id),
            std::string::npos);
  EXPECT_EQ(data_of(server().post(caller, "/delete_email", {{"email_id", id}})).at("message"),
            json::Value("Email with ID " + id + " deleted successfully."));
  EXPECT_FALSE(gmail().message(me, id).has_value());

  // Gmail's refusal is an error answer with Gmail's status, for delete and
  // trash too.
  for (const char* path : {"/delete_email", "/trash_email", "/untrash_email", "/get_email_details"}) {
    SCOPED_TRACE(path);
    const http::Response missing = server().post(caller, path, {{"email_id", id}});
    EXPECT_EQ(missing.status, 404) << missing.body;
    EXPECT_EQ(detail_of(missing).rfind("An error occurred: ", 0), 0u) << missing.body;
  }
}

TEST(GmailRoutes, GmailRefusalsReachTheCallerWithTheirStatus) {
  const Caller caller = server().new_caller(fresh_address("refused"));
  // Linked with a grant that holds no Gmail scope: Gmail answers 403.
  const Caller narrow = server().new_caller(fresh_address("narrow-grant"), "google_mail", {"openid"});
  struct Case {
    const char* path;
    const Caller* caller;
    json::Object body;
    int status;
    bool prefixed;  // "An error occurred: " before Gmail's text
  } const cases[]{
      {"/list_emails", &narrow, {}, 403, true},
      {"/modify_email", &caller, {{"email_id", "missing"}, {"add_labels", json::Array{"STARRED"}}}, 404, true},
      {"/list_threads", &narrow, {}, 403, false},
      {"/modify_thread", &caller, {{"thread_id", "missing"}}, 404, false},
      {"/get_label_details", &caller, {{"label_id", "Label_missing"}}, 404, true},
      {"/send_draft", &caller, {{"draft_id", "missing"}}, 404, false},
      {"/list_drafts", &narrow, {}, 403, false},
      {"/get_auto_reply", &narrow, {}, 403, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const http::Response answer = server().post(*c.caller, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(detail_of(answer).rfind("An error occurred: ", 0) == 0, c.prefixed) << answer.body;
  }
  const http::MultipartBody modify{{{"draft_id", std::nullopt, "", "missing"}, {"mail_body", std::nullopt, "", "x"}}};
  const http::Response missing_draft = server().post_form(caller, "/modify_draft", modify);
  EXPECT_EQ(missing_draft.status, 404) << missing_draft.body;
  EXPECT_EQ(detail_of(missing_draft).rfind("An error occurred: ", 0), 0u) << missing_draft.body;
}

TEST(GmailRoutes, DraftsAreWrittenFromTheAccountAndSent) {
  const std::string me = fresh_address("drafter");
  const Caller caller = server().new_caller(me);
  http::MultipartBody form{{{"mail_to", std::nullopt, "", "to@example.com"},
                            {"mail_from", std::nullopt, "", "someone-else@example.com"},
                            {"mail_subject", std::nullopt, "", "Plan"},
                            {"mail_body", std::nullopt, "", "first"}}};
  const auto profile_reads = [] { return server().google_requests("/gmail/v1/users/me/profile").size(); };
  const auto profiles = profile_reads();
  const json::Value created = data_of(server().post_form(caller, "/create_draft", form));
  // One profile read gives the message its sender.
  EXPECT_EQ(profile_reads(), profiles + 1);
  const std::string draft = text_of(created.at("id"));
  const json::Object stored = fakes::FakeGmail::payload_of(*gmail().draft_raw(me, draft));
  EXPECT_EQ(header(stored, "From"), me);
  EXPECT_EQ(header(stored, "Subject"), "Plan");

  http::MultipartBody replace{{{"draft_id", std::nullopt, "", draft}, {"mail_body", std::nullopt, "", "second"}}};
  (void)data_of(server().post_form(caller, "/modify_draft", replace));
  const json::Object replaced = fakes::FakeGmail::payload_of(*gmail().draft_raw(me, draft));
  EXPECT_EQ(header(replaced, "Subject"), "");
  EXPECT_EQ(fakes::FakeGmail::data_of(replaced), "\nsecond\n");

  const json::Value got = data_of(server().post(caller, "/get_draft", {{"draft_id", draft}, {"decode", true}}));
  EXPECT_NE(json::dump(got).find("second"), std::string::npos) << json::dump(got);
  const json::Value listed = data_of(server().post(caller, "/list_drafts"));
  EXPECT_EQ(listed.at("drafts").as_array().size(), 1u);

  // The replaced draft names no recipient now, so Gmail refuses to send it;
  // a fresh one goes out.
  EXPECT_EQ(server().post(caller, "/send_draft", {{"draft_id", draft}}).status, 400);
  const std::string ready = text_of(data_of(server().post_form(caller, "/create_draft", form)).at("id"));
  const auto before = gmail().sent_messages(me).size();
  EXPECT_TRUE(data_of(server().post(caller, "/send_draft", {{"draft_id", ready}})).as_object().contains("id"));
  EXPECT_EQ(gmail().sent_messages(me).size(), before + 1);
  EXPECT_EQ(server().post(caller, "/get_draft", {{"draft_id", "unknown"}}).status, 404);

  const http::MultipartBody empty{{{"mail_cc", std::nullopt, "", "cc@example.com"}}};
  const http::Response refused = server().post_form(caller, "/create_draft", empty);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(detail_of(refused),
            "An error occurred: A field is required. Try to fill in the mail_to, mail_subject, or mail_body field.");
}

// Gmail refuses a body member its Message or Draft resource lacks, so the
// sender travels only as the "From" header inside "raw".
TEST(GmailRoutes, SendAndDraftBodiesHoldOnlyTheResourceMembers) {
  const std::string me = fresh_address("members");
  const Caller caller = server().new_caller(me);
  const std::string draft = gmail().add_draft(me, raw_of("Old"));
  const std::string thread = gmail().add_message(me, {.raw = raw_of("Thread")});
  struct Case {
    const char* name;
    const char* route;
    std::vector<http::MultipartPart> form;
    std::string gmail_path;
    std::vector<std::string> members;  // of the body Gmail received, in any order
    std::string sender;                // the "From" header of the message
  };
  const std::vector<Case> cases{
      {"send", "/send_email", {{"mail_to", std::nullopt, "", "to@example.com"}},
       "/gmail/v1/users/me/messages/send", {"raw"}, "me"},
      {"send in a thread with the signature", "/send_email",
       {{"mail_to", std::nullopt, "", "to@example.com"}, {"thread_id", std::nullopt, "", thread},
        {"include_signature", std::nullopt, "", "true"}, {"mail_from", std::nullopt, "", "Ada <" + me + ">"}},
       "/gmail/v1/users/me/messages/send", {"raw", "threadId"}, "Ada <" + me + ">"},
      {"create a draft", "/create_draft", {{"mail_subject", std::nullopt, "", "Plan"}},
       "/gmail/v1/users/me/drafts", {"message"}, me},
      {"replace a draft", "/modify_draft",
       {{"draft_id", std::nullopt, "", draft}, {"mail_subject", std::nullopt, "", "New"}},
       "/gmail/v1/users/me/drafts/" + draft, {"message"}, me},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response answer = server().post_form(caller, c.route, http::MultipartBody{c.form});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto sent = server().google_requests(c.gmail_path);
    ASSERT_FALSE(sent.empty());
    const json::Object body = sent.back().json().as_object();
    std::vector<std::string> members;
    for (const auto& entry : body) members.emplace_back(entry.key());
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, c.members);
    const json::Object& message = body.contains("message") ? body.at("message").as_object() : body;
    if (body.contains("message")) {
      EXPECT_EQ(message.size(), 1u) << json::dump(message);  // "raw" alone
    }
    const json::Object payload =
        fakes::FakeGmail::payload_of(host::crypto::base64url_decode(message.at("raw").as_string()));
    EXPECT_EQ(header(payload, "From"), c.sender);
  }
}

TEST(GmailRoutes, ThreadsListReadAndRelabel) {
  const std::string me = fresh_address("threads");
  const Caller caller = server().new_caller(me);
  const std::string first = gmail().add_message(me, {.raw = raw_of("Kickoff")});
  const std::string thread = text_of(gmail().message(me, first)->at("threadId"));
  (void)gmail().add_message(me, {.thread_id = thread, .raw = raw_of("Re: Kickoff")});

  const json::Value listed = data_of(server().post(caller, "/list_threads", {}));
  ASSERT_EQ(listed.at("threads").as_array().size(), 1u) << json::dump(listed);
  const auto list_request = server().google_requests("/gmail/v1/users/me/threads").back();
  EXPECT_EQ(list_request.target, "/gmail/v1/users/me/threads?includeSpamTrash=false");

  const json::Value details =
      data_of(server().post(caller, "/thread_details", {{"thread_id", thread}, {"decode", true}}));
  ASSERT_EQ(details.at("messages").as_array().size(), 2u);
  EXPECT_NE(json::dump(details).find("body of Re: Kickoff"), std::string::npos);

  const json::Value modified = data_of(
      server().post(caller, "/modify_thread", {{"thread_id", thread}, {"remove_labels", json::Array{"UNREAD"}}}));
  EXPECT_EQ(json::dump(modified).find("UNREAD"), std::string::npos) << json::dump(modified);
  EXPECT_EQ(server().post(caller, "/thread_details", {{"thread_id", "nope"}}).status, 404);
  EXPECT_EQ(server().post(caller, "/thread_details", {{"thread_id", ""}}).status, 400);
}

TEST(GmailRoutes, LabelsCreateChangeOnlyWhatIsGivenAndDelete) {
  const std::string me = fresh_address("labels");
  const Caller caller = server().new_caller(me);
  const json::Value created = data_of(server().post(
      caller, "/create_labels", {{"name", "Projects"}, {"label_list_visibility", "labelHide"}, {"bgcolor", "#FB4C2F"},
                                 {"textcolor", "#FFFFFF"}}));
  const std::string id = text_of(created.at("id"));
  const auto stored = gmail().label(me, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->at("color").at("backgroundColor"), "#fb4c2f");

  const json::Value renamed = data_of(server().post(caller, "/modify_labels", {{"label_id", id}, {"name", "Work"}}));
  EXPECT_EQ(renamed.at("name"), "Work");
  const auto changed = gmail().label(me, id);
  EXPECT_EQ(changed->at("labelListVisibility"), "labelHide");
  EXPECT_EQ(changed->at("color").at("backgroundColor"), "#fb4c2f");

  EXPECT_EQ(data_of(server().post(caller, "/get_label_details", {{"label_id", id}})).at("name"), "Work");

  const http::Response nothing = server().post(caller, "/modify_labels", {{"label_id", id}});
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(detail_of(nothing), "No valid fields provided for update.");
  const http::Response unknown = server().post(caller, "/modify_labels", {{"label_id", "Label_404"}, {"name", "x"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(detail_of(unknown).rfind("An error occurred: ", 0), 0u) << unknown.body;

  EXPECT_EQ(data_of(server().post(caller, "/delete_labels", {{"label_id", id}})),
            json::parse(R"({"status":"success","message":"Label )" + id + R"( deleted."})"));
  const http::Response gone = server().post(caller, "/delete_labels", {{"label_id", id}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(detail_of(gone).rfind("An error occurred: ", 0), 0u) << gone.body;
  EXPECT_EQ(server().post(caller, "/create_labels", {{"name", "Bad"}, {"bgcolor", "red"}}).status, 400);
}

TEST(GmailRoutes, ModifyLabelsChangesVisibilityAndTypeAndKeepsTheRest) {
  const std::string me = fresh_address("label-looks");
  const Caller caller = server().new_caller(me);
  const std::string id = text_of(data_of(server().post(
      caller, "/create_labels", {{"name", "Receipts"}, {"bgcolor", "#FB4C2F"}, {"textcolor", "#FFFFFF"}})).at("id"));
  struct Case {
    const char* name;
    json::Object fields;
    int status;
    const char* label_list;  // the label's visibilities afterwards
    const char* message_list;
  };
  const Case cases[] = {
      {"both visibilities", {{"label_list_visibility", "labelShowIfUnread"}, {"message_list_visibility", "hide"}}, 200,
       "labelShowIfUnread", "hide"},
      {"one visibility and the type", {{"label_list_visibility", "labelHide"}, {"type", "user"}}, 200, "labelHide",
       "hide"},
      {"a visibility Gmail does not know", {{"message_list_visibility", "sometimes"}}, 400, "labelHide", "hide"},
      {"a user label made a system one", {{"type", "system"}}, 400, "labelHide", "hide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object body = c.fields;
    body["label_id"] = id;
    const http::Response answer = server().post(caller, "/modify_labels", body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // Only the given fields go out, as a patch.
    const auto sent = server().google_requests("/gmail/v1/users/me/labels/" + id).back();
    EXPECT_EQ(sent.method, "PATCH");
    EXPECT_EQ(json::parse(sent.body), json::Value(c.fields));

    const auto stored = gmail().label(me, id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->at("labelListVisibility"), c.label_list);
    EXPECT_EQ(stored->at("messageListVisibility"), c.message_list);
    EXPECT_EQ(stored->at("type"), "user");
    EXPECT_EQ(stored->at("name"), "Receipts");
    EXPECT_EQ(stored->at("color").at("backgroundColor"), "#fb4c2f");
    if (c.status == 200) {
      const json::Value details = data_of(server().post(caller, "/get_label_details", {{"label_id", id}}));
      EXPECT_EQ(details.at("label_list_visibility"), c.label_list);
      EXPECT_EQ(details.at("message_list_visibility"), c.message_list);
    }
  }
}

TEST(GmailRoutes, VacationDatesAreUtcDaysOrTheGivenOffset) {
  const std::string me = fresh_address("away");
  const Caller caller = server().new_caller(me);
  struct Case {
    const char* start;
    const char* end;
    std::int64_t start_ms;
    std::int64_t end_ms;
  } const cases[]{
      // 2023-05-15T00:00Z and the midnight that ends 2023-05-15.
      {"2023-05-15", "2023-05-15", 1684108800000, 1684195200000},
      {"2024-1-5", "2024-01-31", 1704412800000, 1706745600000},
      {"2023-05-15+02:00", "2023-05-15-0530", 1684101600000, 1684215000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const json::Value set = data_of(server().post(
        caller, "/set_auto_reply",
        {{"enable_auto_reply", true}, {"response_subject", "Away"}, {"start_time", c.start}, {"end_time", c.end}}));
    EXPECT_EQ(set.at("enable_auto_reply"), true);
    const json::Object stored = gmail().vacation(me);
    EXPECT_EQ(json::dump(stored.at("startTime")), "\"" + std::to_string(c.start_ms) + "\"");
    EXPECT_EQ(json::dump(stored.at("endTime")), "\"" + std::to_string(c.end_ms) + "\"");
  }

  // An empty body switches the responder off and sends nothing else.
  (void)data_of(server().post(caller, "/set_auto_reply", {}));
  const auto body = json::parse(server().google_requests("/gmail/v1/users/me/settings/vacation").back().body);
  EXPECT_EQ(body, json::parse(R"({"enableAutoReply":false,"restrictToContacts":false,"restrictToDomain":false})"));
  EXPECT_EQ(data_of(server().post(caller, "/get_auto_reply")).at("enable_auto_reply"), false);

  for (const char* bad : {"2024-02-30", "15-05-2023", "2023/05/15", "2023-05-15x", "2023-05-15+25:00"}) {
    SCOPED_TRACE(bad);
    const auto before = server().google_requests("/gmail/v1/users/me/settings/vacation").size();
    const http::Response refused = server().post(caller, "/set_auto_reply", {{"start_time", bad}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(detail_of(refused), "Invalid date format. Please use 'YYYY-MM-DD' format.");
    EXPECT_EQ(server().google_requests("/gmail/v1/users/me/settings/vacation").size(), before);
  }
}

TEST(GmailRoutes, AttachmentDownloadIsAFileWithASafeName) {
  const std::string me = fresh_address("files");
  const Caller caller = server().new_caller(me);
  const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";
  const std::string raw = "From: a@example.com\nTo: files@example.com\nSubject: s\nMIME-Version: 1.0\n"
                          "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nsee file\n"
                          "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"r.pdf\"\n"
                          "Content-Transfer-Encoding: base64\n\n" +
                          host::crypto::base64_encode(pdf) + "\n--b--\n";
  const std::string id = gmail().add_message(me, {.raw = raw});
  const json::Object full = *gmail().message(me, id);
  const std::string attachment =
      text_of(full.at("payload").at("parts").at(1).at("body").at("attachmentId"));

  const http::Response download =
      server().post(caller, "/get_attachment", {{"message_id", id}, {"attachment_id", attachment}});
  ASSERT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.body, pdf);
  EXPECT_EQ(download.headers.get("content-type").value_or(""), "application/pdf");
  const std::string disposition = download.headers.get("content-disposition").value_or("");
  EXPECT_EQ(disposition.rfind("attachment; filename=\"" + id + "_", 0), 0u) << disposition;
  EXPECT_TRUE(disposition.ends_with(".pdf\"")) << disposition;

  EXPECT_EQ(server().post(caller, "/get_attachment", {{"message_id", id}, {"attachment_id", "nope"}}).status, 400);
  EXPECT_EQ(server().post(caller, "/get_attachment", {{"message_id", id}}).status, 422);
}

}  // namespace
}  // namespace vesk::google_mail::testing
