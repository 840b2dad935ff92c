// A link without authentication that fails: its caller is told so as soon as
// the failure is known, and an account ACI may have made for it (its answer
// came late, was lost, or said nothing of what ACI made) is looked for
// afterwards and deleted, so nothing is stored and nothing is left at ACI.
// ACI's answers and listings wait at gates the test opens only once the
// callers have been answered, so no outcome rests on how long anything takes.

#include "aci_env.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/door.hpp"
#include "fakes/hang_guard.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "revezu/plugin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vesk::revezu {
namespace {

using testing::AciEnvironment;
using testing::Caller;

using vesk::testing::kHangGuard;

bool is_link(const fakes::RecordedRequest& request) {
  return request.method == "POST" && request.path == "/v1/linked-accounts/no-auth";
}
bool is_listing(const fakes::RecordedRequest& request) {
  return request.method == "GET" && request.path == "/v1/linked-accounts";
}
bool is_deletion(const fakes::RecordedRequest& request) {
  return request.method == "DELETE" && request.path.starts_with("/v1/linked-accounts/");
}

// Whether the account of a link whose outcome is unknown is being looked for.
bool searching() {
  for (const auto& step : host::runtime::detached_steps_under_way()) {
    if (step.what == "looking for the account of a link whose outcome is unknown") return true;
  }
  return false;
}

// The owner ids of the accounts ACI keeps for the caller.
std::vector<std::string> accounts_of(AciEnvironment& env, const Caller& caller) {
  std::vector<std::string> owners;
  for (const auto& account : env.aci().linked_accounts()) {
    const std::string owner(account.at("linked_account_owner_id").as_string());
    if (owner.starts_with(caller.identifier + "-")) owners.push_back(owner);
  }
  return owners;
}

std::shared_ptr<RevezuServerPlugin> arxiv_plugin(const RevezuSettings& settings, RevezuServices services) {
  handler::PluginInfo info = RevezuServerPlugin::base_info();
  info.name = "arxiv";
  return std::make_shared<RevezuServerPlugin>(info, std::make_shared<handler::Router>(), std::move(services),
                                              settings, "ARXIV");
}

// Asks for a link that fails: the caller is told so the one way it is told.
void expect_link_fails(RevezuServerPlugin& plugin, const Caller& caller) {
  try {
    (void)plugin.initialize_authorization("https://app.example.test/done", plugin.caller(caller.headers()));
    ADD_FAILURE() << "linked";
  } catch (const host::UnauthorizedException& e) {
    EXPECT_STREQ(e.what(), "This plugin does not support app integration yet.");
  }
}

TEST(RevezuLateLinkTest, AnAccountLinkedAfterItsStepEndedIsDeletedAndNothingIsStored) {
  AciEnvironment env;
  env.aci().add_app({"ARXIV", "Papers", std::nullopt, {"no_auth"}});
  RevezuSettings settings = *RevezuSettings::from_config(env.config());
  settings.link_step_limit = std::chrono::milliseconds(200);
  const auto arxiv = arxiv_plugin(settings, env.plugin_services());
  const Caller caller = env.new_caller("late");
  const auto accounts_of_caller = [&] { return accounts_of(env, caller); };

  constexpr int kLinks = 3;
  env.aci().hold_no_auth_links(true);
  for (int i = 0; i < kLinks; ++i) expect_link_fails(*arxiv, caller);
  ASSERT_TRUE(env.aci().server().wait_for_requests(is_link, kLinks, kHangGuard));
  EXPECT_TRUE(accounts_of_caller().empty()) << "ACI made an account before its gate opened";

  // ACI makes each account now, and answers links nobody waits for any more.
  env.aci().hold_no_auth_links(false);
  env.aci().server().release();
  ASSERT_TRUE(env.aci().server().wait_for_requests(is_deletion, kLinks, kHangGuard));
  EXPECT_TRUE(vesk::testing::comes_true([&] { return accounts_of_caller().empty(); }, kHangGuard))
      << ::testing::PrintToString(accounts_of_caller());
  EXPECT_TRUE(
      env.services().integrations().get_integrations(caller.client_id, caller.user_id, "arxiv").empty());
}

// A link that fails without telling what ACI made: no answer within the
// link's wait (ACI makes the account only after it), or a failing status
// answered after ACI made it. The caller is told the link failed, so the
// account is looked up by its owner id and deleted, in a detached step a
// stopping process waits for, and nothing is stored. An empty listing while
// ACI may still be making the account does not end the search.
TEST(RevezuLateLinkTest, AnAccountOfALinkWhoseOutcomeIsUnknownIsLookedUpAndDeleted) {
  struct Case {
    const char* name;
    bool no_answer;           // ACI holds the link past its wait, making the account only then
    int status_after_making;  // else ACI's (or its gateway's) failing answer once the account is made
  };
  const Case kCases[] = {
      {"no answer within the wait", true, 0},
      {"ACI fails after making it", false, 500},
      {"a gateway gives up after ACI made it", false, 504},
  };
  AciEnvironment env;
  env.aci().add_app({"ARXIV", "Papers", std::nullopt, {"no_auth"}});
  RevezuSettings settings = *RevezuSettings::from_config(env.config());
  settings.link_step_limit = std::chrono::milliseconds(200);
  settings.link_answer_wait = std::chrono::milliseconds(300);
  // Looked for until found: only the guard below ends a search that never finds it.
  settings.late_account_search.settle = kHangGuard;
  const auto arxiv = arxiv_plugin(settings, env.plugin_services());

  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Caller caller = env.new_caller("unk" + std::to_string(++round));
    const auto accounts_of_caller = [&] { return accounts_of(env, caller); };
    env.aci().server().clear_requests();
    env.aci().hold_no_auth_links(c.no_answer);
    env.aci().set_no_auth_link_status_after_making(c.status_after_making);
    expect_link_fails(*arxiv, caller);
    if (c.no_answer) {
      // The link's wait is over and the account is looked for: ACI makes it only now.
      ASSERT_TRUE(env.aci().server().wait_for_requests(is_listing, 1, kHangGuard));
      EXPECT_TRUE(accounts_of_caller().empty());
      EXPECT_TRUE(searching()) << "the search is a step a stopping process waits for";
      env.aci().hold_no_auth_links(false);
      env.aci().server().release();
    }
    ASSERT_TRUE(env.aci().server().wait_for_requests(is_deletion, 1, kHangGuard));
    EXPECT_TRUE(vesk::testing::comes_true([&] { return accounts_of_caller().empty(); }, kHangGuard))
        << ::testing::PrintToString(accounts_of_caller());
    EXPECT_TRUE(vesk::testing::comes_true([&] { return !searching(); }, kHangGuard));
    env.aci().set_no_auth_link_status_after_making(0);
    const auto listing = env.services().integrations().list_integrations(caller.client_id, caller.user_id, "arxiv");
    EXPECT_TRUE(listing.readable.empty());
    EXPECT_TRUE(listing.unreadable.empty());
  }
}

// Sends the links without authentication, while told to, where nothing
// listens, as when ACI cannot be reached: the connection is refused before a
// byte of the request is written. Every other call reaches the fake ACI.
class LinksUnreachable final : public http::Client {
 public:
  LinksUnreachable(http::Client& inner, std::string nowhere) : inner_(inner), nowhere_(std::move(nowhere)) {}

  [[nodiscard]] http::Response perform(const http::Request& request) override {
    constexpr std::string_view kLink = "/linked-accounts/no-auth";
    if (!refusing_ || !request.url.ends_with(kLink)) return inner_.perform(request);
    http::Request elsewhere = request;
    elsewhere.url = nowhere_ + std::string(kLink);
    return inner_.perform(elsewhere);
  }
  [[nodiscard]] std::string remap_url(std::string_view url) const override { return inner_.remap_url(url); }

  void refuse(bool refusing) { refusing_ = refusing; }

 private:
  http::Client& inner_;
  std::string nowhere_;
  std::atomic<bool> refusing_{false};
};

// The caller is answered as soon as the link's failure is known. A link ACI
// refused, or that never reached it, made nothing: nothing is looked for. A
// link whose answer was lost after ACI made the account has it looked for
// after the caller's answer (ACI's listings wait at a door the test opens only
// then) until it is deleted.
TEST(RevezuLateLinkTest, TheCallerIsAnsweredAtOnceAndOnlyALostAnswerIsLookedInto) {
  struct Case {
    const char* name;
    int refusal;       // ACI's answer to the link, making nothing (0: none)
    bool unreachable;  // the connection to ACI is refused
    bool answer_cut;   // ACI makes the account and its answer is lost on the way
  };
  const Case kCases[] = {
      {"ACI refuses the link", 400, false, false},
      {"ACI does not take the link on", 503, false, false},
      {"ACI cannot be reached", 0, true, false},
      {"the answer is lost after ACI made the account", 0, false, true},
  };
  AciEnvironment env;
  env.aci().add_app({"ARXIV", "Papers", std::nullopt, {"no_auth"}});
  RevezuSettings settings = *RevezuSettings::from_config(env.config());
  // A link that waited for the search would be answered only once the door
  // below let the search through, after the account had gone.
  settings.link_step_limit = kHangGuard;
  std::string nowhere;
  {
    const fakes::FakeServer gone;
    nowhere = gone.base_url();
  }
  const RevezuServices base = env.plugin_services();
  LinksUnreachable http(base.http_client, nowhere + "/v1");
  const auto arxiv = arxiv_plugin(settings,
                                  RevezuServices{base.config, base.cache, base.integrations, base.client_aware_service,
                                                 base.verify_token_service, base.get_user_service, http, base.executor,
                                                 base.draw_suffix});
  const auto listings = std::make_shared<fakes::Door>();
  fakes::put_door(env.aci().server(), listings, is_listing);

  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Caller caller = env.new_caller("ans" + std::to_string(++round));
    env.aci().server().clear_requests();
    {
      const fakes::Door::Shut shut(*listings);
      const std::size_t listed_before = listings->arrived();
      if (c.refusal != 0) {
        env.aci().server().answer_next(is_link, fakes::Reply::json(json::Object{{"message", "refused"}}, c.refusal));
      }
      http.refuse(c.unreachable);
      env.aci().set_no_auth_link_answers_cut(c.answer_cut);
      expect_link_fails(*arxiv, caller);
      http.refuse(false);
      env.aci().set_no_auth_link_answers_cut(false);

      EXPECT_EQ(env.aci().server().wait_for_requests(is_link, 1, std::chrono::milliseconds(0)), !c.unreachable);
      if (c.answer_cut) {
        EXPECT_TRUE(searching()) << "the search goes on after the caller's answer";
        EXPECT_EQ(accounts_of(env, caller).size(), 1U) << "and the account was still there when the caller was answered";
      } else {
        EXPECT_FALSE(searching());
        EXPECT_EQ(listings->arrived(), listed_before) << "nothing was looked for";
      }
    }
    EXPECT_TRUE(vesk::testing::comes_true([&] { return accounts_of(env, caller).empty(); }, kHangGuard))
        << ::testing::PrintToString(accounts_of(env, caller));
    EXPECT_TRUE(vesk::testing::comes_true([] { return !searching(); }, kHangGuard));
    EXPECT_TRUE(env.services().integrations().get_integrations(caller.client_id, caller.user_id, "arxiv").empty());
  }
}

// The account of a lost answer stays at ACI while ACI will not delete it: the
// search looks again, further apart, until ACI lets it go; one that ACI never
// lets go is given up after the search's looks, its owner id left in the log
// for the operator.
TEST(RevezuLateLinkTest, TheSearchLooksAgainWhileDeletingFailsAndGivesUpAfterItsLooks) {
  struct Case {
    const char* name;
    int refused_deletions;  // -1: every one
    bool deleted;
  };
  const Case kCases[] = {
      {"ACI deletes it at the third look", 2, true},
      {"ACI never deletes it", -1, false},
  };
  AciEnvironment env;
  env.aci().add_app({"ARXIV", "Papers", std::nullopt, {"no_auth"}});
  RevezuSettings settings = *RevezuSettings::from_config(env.config());
  settings.late_account_search = LateAccountSearch{.settle = std::chrono::milliseconds(0),
                                                   .first_pause = std::chrono::milliseconds(1),
                                                   .longest_pause = std::chrono::milliseconds(4),
                                                   .looks = 4};
  const auto arxiv = arxiv_plugin(settings, env.plugin_services());

  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Caller caller = env.new_caller("del" + std::to_string(++round));
    env.aci().server().clear_requests();
    host::LogCapture logs;
    if (c.refused_deletions < 0) env.aci().set_deletions_failing(true);
    for (int i = 0; i < c.refused_deletions; ++i) {
      env.aci().server().answer_next(is_deletion, fakes::Reply::json(json::Object{{"message", "busy"}}, 500));
    }
    env.aci().set_no_auth_link_answers_cut(true);
    expect_link_fails(*arxiv, caller);
    env.aci().set_no_auth_link_answers_cut(false);
    EXPECT_TRUE(vesk::testing::comes_true([] { return !searching(); }, kHangGuard));
    env.aci().set_deletions_failing(false);

    const auto owners = accounts_of(env, caller);
    const auto requests = env.aci().server().requests();
    const auto deletions = std::count_if(requests.begin(), requests.end(), is_deletion);
    if (c.deleted) {
      EXPECT_TRUE(owners.empty()) << ::testing::PrintToString(owners);
      EXPECT_EQ(deletions, c.refused_deletions + 1);
    } else {
      ASSERT_EQ(owners.size(), 1U);
      EXPECT_EQ(deletions, settings.late_account_search.looks);
      EXPECT_TRUE(logs.contains("Gave up looking for the ARXIV account of a link answered as failed after 4 looks: "
                                "any account ACI made for the owner " +
                                owners.front() + " is left there"))
          << ::testing::PrintToString(logs.lines());
    }
  }
}

}  // namespace
}  // namespace vesk::revezu
