// Label statistics: computed in this process (local queue, or a broker
// without a worker) and by a worker that takes the task from Redis. The
// result is cached per account, a second request does not start a second
// computation, and a failed computation is an error answer.
#include "gmail_server.hpp"

#include "google_mail/tasks/label_stats_task.hpp"
#include "host/queue/queue_settings.hpp"
#include "host/queue/worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace vesk::google_mail::testing {
namespace {

// Two labels with known counts, besides Gmail's system labels.
void seed_labels(fakes::FakeGmail& gmail, const std::string& email) {
  (void)gmail.add_label(email, {{"name", "Plans"},
                                {"color", json::Object{{"backgroundColor", "#fb4c2f"}, {"textColor", "#ffffff"}}}});
  (void)gmail.add_message(email, {.label_ids = {"INBOX", "UNREAD"}, .raw = "Subject: a\n\nx\n"});
  (void)gmail.add_message(email, {.label_ids = {"INBOX"}, .raw = "Subject: b\n\ny\n"});
}

// The entry of the statistics map for the label named `name`.
json::Value entry_named(const json::Value& stats, std::string_view name) {
  for (const auto& entry : stats.as_object()) {
    if (entry.value().at("name") == json::Value(name)) return entry.value();
  }
  ADD_FAILURE() << "no label " << name << " in " << json::dump(stats);
  return nullptr;
}

void expect_statistics(const json::Value& stats) {
  ASSERT_TRUE(stats.is_object()) << json::dump(stats);
  EXPECT_TRUE(stats.as_object().contains("0"));
  const json::Value inbox = entry_named(stats, "INBOX");
  ASSERT_TRUE(inbox.is_object());
  EXPECT_EQ(inbox.at("messages_total"), 2);
  EXPECT_EQ(inbox.at("messages_unread"), 1);
  EXPECT_EQ(inbox.at("messages_read"), 1);
  const json::Value plans = entry_named(stats, "Plans");
  ASSERT_TRUE(plans.is_object());
  EXPECT_EQ(plans.at("bg_color"), "#fb4c2f");
  EXPECT_EQ(plans.at("messages_total"), 0);
  EXPECT_EQ(plans.as_object().size(), 13u);
}

TEST(LabelStatsEntry, CountsAndColoursWithGmailsGapsFilled) {
  const json::Value details = json::parse(
      R"({"id":"other","name":"N","messagesTotal":10,"messagesUnread":4,"threadsTotal":3})");
  const json::Object entry = tasks::label_stats_entry(json::Value("Label_1"), details);
  EXPECT_EQ(json::Value(entry), json::parse(R"({"id":"Label_1","name":"N","type":"","label_list_visibility":"",
      "message_list_visibility":"","messages_total":10,"messages_unread":4,"messages_read":6,"threads_total":3,
      "threads_unread":0,"threads_read":3,"bg_color":"","text_color":""})"));
}

TEST(LabelStatsLocal, ComputedOnceThenCachedAndFailuresAreErrors) {
  GmailServer server;
  const Caller caller = server.new_caller("stats@example.com");
  seed_labels(server.gmail(), caller.email);

  const json::Value computed = data_of(server.post(caller, "/total_email_perlabel", {{"waiting", true}}));
  expect_statistics(computed);
  // The credential handed to the run was redeemed; the result is cached.
  EXPECT_FALSE(server.services().cache().get(tasks::get_label_stats_auth_key(caller.email)).has_value());
  const auto lists = server.google_requests("/gmail/v1/users/me/labels").size();
  const http::Response cached = server.post(caller, "/total_email_perlabel");
  EXPECT_EQ(data_of(cached), computed);
  EXPECT_EQ(cached.json().at("meta"), nullptr);
  EXPECT_EQ(server.google_requests("/gmail/v1/users/me/labels").size(), lists);

  // Not waiting: the first of two requests starts the one computation.
  const Caller slow = server.new_caller("slow@example.com");
  seed_labels(server.gmail(), slow.email);
  server.gmail().set_delay(std::chrono::milliseconds(200));
  const auto lists_before = server.google_requests("/gmail/v1/users/me/labels").size();
  EXPECT_EQ(data_of(server.post(slow, "/total_email_perlabel")), json::parse(R"({"is_processing":true})"));
  EXPECT_EQ(data_of(server.post(slow, "/total_email_perlabel")), json::parse(R"({"is_processing":true})"));
  // A waiting caller joins the computation under way.
  expect_statistics(data_of(server.post(slow, "/total_email_perlabel", {{"waiting", true}})));
  server.gmail().set_delay(std::chrono::milliseconds(0));
  EXPECT_EQ(server.google_requests("/gmail/v1/users/me/labels").size(), lists_before + 1);

  // A token Gmail refuses (no Gmail scope): an error answer with Gmail's
  // status, and the next request tries again rather than hearing "processing".
  const Caller narrow = server.new_caller("narrow@example.com", "google_mail", {"openid"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const http::Response failed = server.post(narrow, "/total_email_perlabel", {{"waiting", true}});
    EXPECT_EQ(failed.status, 403) << failed.body;
    EXPECT_EQ(detail_of(failed).rfind("Failed to compute label stats: ", 0), 0u) << failed.body;
  }
  EXPECT_FALSE(server.services().cache().get(tasks::get_label_stats_cache_key(narrow.email)).has_value());
}

}  // namespace
}  // namespace vesk::google_mail::testing
