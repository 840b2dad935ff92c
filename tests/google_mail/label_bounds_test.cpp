// Label statistics read one label per call: at the fake Gmail, the calls in
// flight for one mailbox stay within the per-credential bound, a label Gmail
// answers "too many requests" is asked again instead of failing the run, and
// a mailbox with more labels than the cap is refused naming it, before any
// label is read.
#include "gmail_server.hpp"
#include "google_mail/settings.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"

#include "host/runtime/work_limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace vesk::google_mail::testing {
namespace {

constexpr int kLabels = 24;

// The limits a server installed stay in force after it; the next test must
// not inherit them.
struct DefaultLimitsAfter {
  ~DefaultLimitsAfter() { host::runtime::set_work_limits(host::runtime::WorkLimits{}); }
};

struct LabelCalls {
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> calls{0};
  std::atomic<int> label_3_reads{0};
};

// labels.get of every user label, counted; the first call of "Label_3" is
// answered the way Gmail answers a mailbox asked too much at once.
void count_label_reads(fakes::FakeGoogle& google, const std::shared_ptr<LabelCalls>& seen) {
  google.server().on_regex("GET", "/gmail/v1/users/([^/]+)/labels/(Label_[0-9]+)",
                           [seen](const fakes::RecordedRequest& request) {
                             ++seen->calls;
                             const int now = ++seen->inside;
                             int peak = seen->peak.load();
                             while (now > peak && !seen->peak.compare_exchange_weak(peak, now)) {
                             }
                             std::this_thread::sleep_for(std::chrono::milliseconds(10));
                             --seen->inside;
                             const std::string& id = request.matches.at(2);
                             if (id == "Label_3" && seen->label_3_reads.fetch_add(1) == 0) {
                               return fakes::Reply::json(
                                   json::parse(R"({"error":{"code":429,"message":"Too many concurrent requests for user",
                                                   "errors":[{"reason":"rateLimitExceeded"}],"status":"RESOURCE_EXHAUSTED"}})"),
                                   429);
                             }
                             return fakes::Reply::json(json::Object{{"id", id}, {"name", id}, {"messagesTotal", 1}});
                           });
}

std::string seed_user_labels(fakes::FakeGmail& gmail, const std::string& email) {
  std::string last;
  for (int i = 0; i < kLabels; ++i) last = gmail.add_label(email, {{"name", "L" + std::to_string(i)}});
  return last;
}

TEST(LabelStatsBounds, OneMailboxKeepsItsBoundAndARateLimitedLabelIsAskedAgain) {
  const DefaultLimitsAfter restore;
  GmailServer server({{"VESK_FANOUT_PER_REQUEST", "8"}, {"VESK_FANOUT_PER_CREDENTIAL", "3"}});
  const Caller caller = server.new_caller("bounded@example.com");
  const std::string last = seed_user_labels(server.gmail(), caller.email);
  ASSERT_TRUE(std::regex_match(last, std::regex("Label_[0-9]+"))) << last;
  auto seen = std::make_shared<LabelCalls>();
  count_label_reads(server.google(), seen);

  const http::Response answer = server.post(caller, "/total_email_perlabel", {{"waiting", true}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_NE(answer.body.find("\"Label_3\""), std::string::npos);
  EXPECT_EQ(seen->label_3_reads.load(), 2);  // refused once, then served
  EXPECT_EQ(seen->calls.load(), kLabels + 1);
  EXPECT_LE(seen->peak.load(), 3);
}

TEST(LabelStatsBounds, AMailboxWithMoreLabelsThanTheCapIsRefusedNamingIt) {
  const DefaultLimitsAfter restore;
  GmailServer server(std::map<std::string, std::string>{{"VESK_MAX_LABELS_PER_REQUEST", "10"}});
  const Caller caller = server.new_caller("crowded@example.com");
  (void)seed_user_labels(server.gmail(), caller.email);
  auto seen = std::make_shared<LabelCalls>();
  count_label_reads(server.google(), seen);

  const http::Response answer = server.post(caller, "/total_email_perlabel", {{"waiting", true}});
  EXPECT_EQ(answer.status, 422) << answer.body;
  EXPECT_NE(answer.body.find("VESK_MAX_LABELS_PER_REQUEST"), std::string::npos) << answer.body;
  EXPECT_EQ(seen->calls.load(), 0);
}

// The cap is the plugin's setting: read by its name with the default
// operators know, and a value below 1 stops the start naming it.
TEST(GmailSettingsTest, ReadsTheLabelCapAndRefusesANonPositiveOne) {
  EXPECT_EQ(GmailSettings::from_config(host::ConfigService({{"VESK_MAX_LABELS_PER_REQUEST", "10"}}, false)).max_labels,
            10U);
  EXPECT_EQ(GmailSettings::from_config(host::ConfigService({}, false)).max_labels, 1000U);
  try {
    (void)GmailSettings::from_config(host::ConfigService({{"VESK_MAX_LABELS_PER_REQUEST", "0"}}, false));
    ADD_FAILURE() << "0 was taken";
  } catch (const host::VeskException& e) {
    EXPECT_NE(std::string(e.what()).find("VESK_MAX_LABELS_PER_REQUEST"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vesk::google_mail::testing
