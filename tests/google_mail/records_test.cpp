// The request records as callers and MCP clients see them: property order,
// what is required, defaults, and the texts that must stay as published.
#include "google_mail/requests/attachments.hpp"
#include "google_mail/requests/auto_reply.hpp"
#include "google_mail/requests/drafts.hpp"
#include "google_mail/requests/emails.hpp"
#include "google_mail/requests/labels.hpp"
#include "google_mail/requests/threads.hpp"
#include "google_mail/responses/drafts.hpp"
#include "google_mail/responses/emails.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::google_mail {
namespace {

std::vector<std::string> properties(const json::Value& schema) {
  std::vector<std::string> names;
  for (const auto& entry : schema.at("properties").as_object()) names.emplace_back(entry.key());
  return names;
}

std::vector<std::string> required(const json::Value& schema) {
  std::vector<std::string> names;
  if (const auto* list = schema.as_object().if_contains("required")) {
    for (const auto& name : list->as_array()) names.emplace_back(name.as_string());
  }
  return names;
}

TEST(GmailRecords, PropertiesInOrderAndWhatIsRequired) {
  using Names = std::vector<std::string>;
  const Names base{"response_fields", "response_filters"};
  const Names email{"mail_cc", "mail_bcc", "mail_from", "mail_subject", "mail_body", "mail_attachments"};
  auto join = [](Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    json::Value schema;
    Names properties;
    Names required;
  } const cases[]{
      {"ModifyDraftRequest", record::json_schema<requests::ModifyDraftRequest>(),
       join(join(base, email), {"draft_id", "mail_to"}), {"draft_id"}},
      {"CreateEmailsRequest", record::json_schema<requests::CreateEmailsRequest>(),
       join(join(base, email), {"mail_to", "in_reply_to", "references", "thread_id", "include_signature"}),
       {"mail_to"}},
      {"CreateLabelsRequest", record::json_schema<requests::CreateLabelsRequest>(),
       join(base, {"label_list_visibility", "message_list_visibility", "type", "bgcolor", "textcolor", "name"}),
       {"name"}},
      {"ModifyLabelsRequest", record::json_schema<requests::ModifyLabelsRequest>(),
       join(base, {"label_list_visibility", "message_list_visibility", "type", "bgcolor", "textcolor", "label_id",
                   "name"}),
       {"label_id"}},
      {"GetThreadDetailsRequest", record::json_schema<requests::GetThreadDetailsRequest>(),
       join(base, {"thread_id", "format", "metadata_headers", "decode"}), {"thread_id"}},
      {"SetAutoReplySettingsRequest", record::json_schema<requests::SetAutoReplySettingsRequest>(),
       join(base, {"enable_auto_reply", "response_subject", "response_body", "response_body_html",
                   "restrict_to_contacts", "restrict_to_domain", "start_time", "end_time"}),
       {}},
      {"GetAttachmentsRequest", record::json_schema<requests::GetAttachmentsRequest>(),
       join(base, {"message_id", "attachment_id"}), {"message_id", "attachment_id"}},
      {"ListEmailsResponse", record::json_schema<responses::ListEmailsResponse>(),
       {"messages", "next_page_token", "result_size_estimate"}, {"result_size_estimate"}},
      {"SendDraftResponse", record::json_schema<responses::SendDraftResponse>(), {"id", "thread_id", "label_ids"},
       {"id", "thread_id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.schema.at("title"), json::Value(c.name));
    EXPECT_EQ(properties(c.schema), c.properties);
    EXPECT_EQ(required(c.schema), c.required);
  }
}

TEST(GmailRecords, DefaultsAndRefusals) {
  const auto listed = record::from_json<requests::ListDraftRequest>(json::Object{});
  EXPECT_EQ(listed.include_spam_trash, false);
  EXPECT_EQ(listed.query, "");
  EXPECT_FALSE(listed.max_results.has_value());
  const auto got = record::from_json<requests::GetDraftRequest>(json::Object{{"draft_id", "d"}, {"format", nullptr}});
  EXPECT_FALSE(got.format.has_value());
  const auto created = record::from_json<requests::CreateLabelsRequest>(json::Object{{"name", ""}});
  EXPECT_EQ(created.label_list_visibility, "labelShow");
  EXPECT_EQ(created.type, "user");
  // A change carries only what the caller gave.
  const auto modified = record::from_json<requests::ModifyLabelsRequest>(json::Object{{"label_id", "L"}});
  EXPECT_FALSE(modified.label_list_visibility || modified.message_list_visibility || modified.type);

  const json::Value bad[]{
      json::Object{{"draft_id", "d"}, {"format", "Full"}},
      json::Object{{"format", "raw"}},
  };
  for (const auto& body : bad) {
    SCOPED_TRACE(json::dump(body));
    EXPECT_THROW((void)record::from_json<requests::GetDraftRequest>(body), record::ValidationError);
  }
  EXPECT_THROW((void)record::from_json<requests::ListDraftRequest>(json::Object{{"query", json::Array{"a"}}}),
               record::ValidationError);
  EXPECT_THROW((void)record::from_json<requests::GetThreadDetailsRequest>(
                   json::Object{{"thread_id", "t"}, {"format", "raw"}}),
               record::ValidationError);
}

TEST(GmailRecords, PublishedTextsKeepTheirShape) {
  const json::Value labels = record::json_schema<requests::CreateLabelsRequest>();
  const std::string background(labels.at("properties").at("bgcolor").at("description").as_string());
  EXPECT_EQ(background.rfind("Background color of the label. Should be a hex color code", 0), 0u);
  EXPECT_TRUE(background.ends_with("#42d692, #16a765")) << background;
  const json::Value drafts = record::json_schema<requests::GetDraftRequest>();
  EXPECT_EQ(drafts.at("properties").at("decode").at("description"),
            "Decode the draft body.             If set to True, the draft body will be decoded from base64url "
            "encoding,                 you will get the draft body as a string.");
  const json::Value vacation = record::json_schema<requests::SetAutoReplySettingsRequest>();
  const std::string end(vacation.at("properties").at("end_time").at("description").as_string());
  EXPECT_NE(end.find("the last auto-replies are sent on '2023-05-15'"), std::string::npos) << end;
  EXPECT_NE(end.find("in UTC unless an offset follows"), std::string::npos) << end;
}

}  // namespace
}  // namespace vesk::google_mail
