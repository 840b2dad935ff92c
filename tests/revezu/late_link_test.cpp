// A link without authentication that ACI answers after the link's step has
// ended: its caller was told the link failed, so the account ACI made then is
// deleted and nothing is stored. The test holds ACI's answers behind a gate it
// opens only once every caller has been answered, and gives the step a short
// limit of its own, so no outcome rests on how long anything takes.

#include "aci_env.hpp"
#include "fakes/comes_true.hpp"
#include "host/errors.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "revezu/plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vesk::revezu {
namespace {

using testing::AciEnvironment;
using testing::Caller;

constexpr auto kHangGuard = std::chrono::minutes(1);

TEST(RevezuLateLinkTest, AnAccountLinkedAfterItsStepEndedIsDeletedAndNothingIsStored) {
  AciEnvironment env;
  env.aci().add_app({"ARXIV", "Papers", std::nullopt, {"no_auth"}});
  RevezuSettings settings = *RevezuSettings::from_config(env.config());
  settings.link_step_limit = std::chrono::milliseconds(200);
  handler::PluginInfo info = RevezuServerPlugin::base_info();
  info.name = "arxiv";
  const auto arxiv = std::make_shared<RevezuServerPlugin>(info, std::make_shared<handler::Router>(),
                                                          env.plugin_services(), settings, "ARXIV");
  const Caller caller = env.new_caller("late");
  const auto is_link = [](const fakes::RecordedRequest& request) {
    return request.method == "POST" && request.path == "/v1/linked-accounts/no-auth";
  };
  const auto is_deletion = [](const fakes::RecordedRequest& request) {
    return request.method == "DELETE" && request.path.starts_with("/v1/linked-accounts/");
  };
  const auto accounts_of_caller = [&] {
    std::vector<std::string> owners;
    for (const auto& account : env.aci().linked_accounts()) {
      const std::string owner(account.at("linked_account_owner_id").as_string());
      if (owner.starts_with("late-")) owners.push_back(owner);
    }
    return owners;
  };

  constexpr int kLinks = 3;
  env.aci().hold_no_auth_links(true);
  for (int i = 0; i < kLinks; ++i) {
    try {
      (void)arxiv->initialize_authorization("https://app.example.test/done", arxiv->caller(caller.headers()));
      ADD_FAILURE() << "linked while ACI held the answer";
    } catch (const host::UnauthorizedException& e) {
      EXPECT_STREQ(e.what(), "This plugin does not support app integration yet.");
    }
  }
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
// stopping process waits for, and nothing is stored.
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
  settings.late_account_search = kHangGuard;
  handler::PluginInfo info = RevezuServerPlugin::base_info();
  info.name = "arxiv";
  const auto arxiv = std::make_shared<RevezuServerPlugin>(info, std::make_shared<handler::Router>(),
                                                          env.plugin_services(), settings, "ARXIV");
  const auto is_listing = [](const fakes::RecordedRequest& request) {
    return request.method == "GET" && request.path == "/v1/linked-accounts";
  };
  const auto is_deletion = [](const fakes::RecordedRequest& request) {
    return request.method == "DELETE" && request.path.starts_with("/v1/linked-accounts/");
  };
  const auto searching = [] {
    for (const auto& step : host::runtime::detached_steps_under_way()) {
      if (step.what == "linking an app without authentication at ACI") return true;
    }
    return false;
  };

  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Caller caller = env.new_caller("unk" + std::to_string(++round));
    const auto accounts_of_caller = [&] {
      std::vector<std::string> owners;
      for (const auto& account : env.aci().linked_accounts()) {
        const std::string owner(account.at("linked_account_owner_id").as_string());
        if (owner.starts_with(caller.identifier + "-")) owners.push_back(owner);
      }
      return owners;
    };
    env.aci().server().clear_requests();
    env.aci().hold_no_auth_links(c.no_answer);
    env.aci().set_no_auth_link_status_after_making(c.status_after_making);
    try {
      (void)arxiv->initialize_authorization("https://app.example.test/done", arxiv->caller(caller.headers()));
      ADD_FAILURE() << "linked";
    } catch (const host::UnauthorizedException& e) {
      EXPECT_STREQ(e.what(), "This plugin does not support app integration yet.");
    }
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

  // Refused outright by ACI (a 4xx status), a link made nothing: nothing is looked for.
  env.aci().server().clear_requests();
  env.aci().add_app({"KEYED", std::nullopt, std::nullopt, {"no_auth"}});
  info.name = "keyed";
  const auto keyed = std::make_shared<RevezuServerPlugin>(info, std::make_shared<handler::Router>(),
                                                          env.plugin_services(), settings, "KEYED");
  env.aci().server().answer_next([](const fakes::RecordedRequest& r) { return r.path == "/v1/linked-accounts/no-auth"; },
                                 fakes::Reply::json(json::Object{{"message", "refused"}}, 400));
  const Caller refused = env.new_caller("refused");
  EXPECT_THROW((void)keyed->initialize_authorization("https://app.example.test/done", keyed->caller(refused.headers())),
               host::UnauthorizedException);
  EXPECT_EQ(env.aci().server().requests().back().path, "/v1/linked-accounts/no-auth");
}

}  // namespace
}  // namespace vesk::revezu
