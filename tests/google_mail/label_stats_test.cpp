// Label statistics: computed in this process (local queue, or a broker
// without a worker) and by a worker that takes the task from Redis. The
// result is cached per account, a second request does not start a second
// computation, and a failed computation is an error answer.
#include "fakes/hang_guard.hpp"
#include "gmail_server.hpp"

#include "fakes/comes_true.hpp"
#include "google_mail/tasks/label_stats_task.hpp"
#include "host/queue/queue_settings.hpp"
#include "host/queue/redis_connection.hpp"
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
  // Gmail holds its answers until both have been answered, so the
  // computation is still under way for the second whatever the machine's pace,
  // and then answers slowly, so it still is when a waiting caller comes.
  server.google().server().hold([](const fakes::RecordedRequest& r) { return r.path.starts_with("/gmail/"); });
  server.gmail().set_delay(std::chrono::milliseconds(200));
  const auto lists_before = server.google_requests("/gmail/v1/users/me/labels").size();
  EXPECT_EQ(data_of(server.post(slow, "/total_email_perlabel")), json::parse(R"({"is_processing":true})"));
  EXPECT_EQ(data_of(server.post(slow, "/total_email_perlabel")), json::parse(R"({"is_processing":true})"));
  server.google().server().release();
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

namespace vesk::google_mail::testing {
namespace {

std::optional<std::string> test_redis_url() {
  const char* url = std::getenv("VESK_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  std::string base(url);
  // Drop a database number: this test picks its own.
  if (const auto slash = base.find('/', base.find("://") + 3); slash != std::string::npos) base.erase(slash);
  return base;
}

// A worker of the server's own registry and cache, on a thread of its own.
class WorkerThread {
 public:
  explicit WorkerThread(server::HostServices& services)
      : worker_(host::queue::QueueSettings::from_config(services.config()), services.task_queue().shared_registry(),
                services.shared_cache(), services.config()),
        thread_([this] { worker_.run(); }) {}
  ~WorkerThread() {
    worker_.request_stop();
    thread_.join();
  }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

 private:
  host::queue::Worker worker_;
  std::thread thread_;
};

TEST(LabelStatsRedis, InlineWithoutAWorkerQueuedWithOne) {
  const auto redis = test_redis_url();
  if (!redis) GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
  // Databases of their own, so no other test's worker takes these tasks, and
  // emptied, so no worker of an earlier run still seems to answer.
  for (const char* database : {"/11", "/12"}) {
    host::queue::RedisConnection(host::queue::RedisEndpoint::parse(*redis + database), std::chrono::seconds(3))
        .command({"FLUSHDB"});
  }
  GmailServer server({{"VESK_REDIS_URL", *redis + "/11"}, {"VESK_TASK_BROKER_URL", *redis + "/12"}});

  // No worker answers the ping: the run happens inside the request, so even
  // a caller that does not wait gets the statistics.
  const Caller alone = server.new_caller("alone@example.com");
  seed_labels(server.gmail(), alone.email);
  expect_statistics(data_of(server.post(alone, "/total_email_perlabel")));

  const WorkerThread worker(server.services());
  // The worker answers pings only once its consumers listen; until then the
  // route would (rightly) run inline.
  ASSERT_TRUE(vesk::testing::comes_true([&] { return server.services().task_queue().ping(); },
                                        vesk::testing::kHangGuard, std::chrono::milliseconds(20)))
      << "the worker never answered a ping";
  const Caller queued = server.new_caller("queued@example.com");
  seed_labels(server.gmail(), queued.email);
  EXPECT_EQ(data_of(server.post(queued, "/total_email_perlabel")), json::parse(R"({"is_processing":true})"));
  json::Value answer;
  EXPECT_TRUE(vesk::testing::comes_true(
      [&] {
        answer = data_of(server.post(queued, "/total_email_perlabel"));
        return answer != json::parse(R"({"is_processing":true})");
      },
      vesk::testing::kHangGuard, std::chrono::milliseconds(20)))
      << "the queued run never ended";
  expect_statistics(answer);

  const Caller waiting = server.new_caller("waiting@example.com");
  seed_labels(server.gmail(), waiting.email);
  expect_statistics(data_of(server.post(waiting, "/total_email_perlabel", {{"waiting", true}})));

  // The label statistics tool answers the route's envelope.
  const json::Value called = server.rpc(waiting, "tools/call",
                                        {{"name", "google_mail_label_stats"},
                                         {"arguments", json::Object{{"request", json::Object{{"waiting", true}}}}}});
  EXPECT_NE(json::dump(called).find("messages_unread"), std::string::npos) << json::dump(called);
}

}  // namespace
}  // namespace vesk::google_mail::testing
