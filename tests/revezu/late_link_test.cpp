// A link without authentication that ACI answers after the link's step has
// ended: its caller was told the link failed, so the account ACI made then is
// deleted and nothing is stored. The test holds ACI's answers behind a gate it
// opens only once every caller has been answered, and gives the step a short
// limit of its own, so no outcome rests on how long anything takes.

#include "aci_env.hpp"
#include "fakes/comes_true.hpp"
#include "host/errors.hpp"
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

}  // namespace
}  // namespace vesk::revezu
