// A linked account's stored expiry is honoured: its token is renewed before
// it runs out, never sent dead for Google to refuse.

#include "../google/google_server.hpp"
#include "../google/linked_account.hpp"
#include "fakes/fake_gmail.hpp"
#include "fakes/fake_google_drive.hpp"
#include "google_drive/plugin.hpp"
#include "google_mail/plugin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vesk::google::testing {
namespace {

using namespace std::chrono_literals;

TEST(LinkedTokenExpiry, ShortLivedTokensAreRenewedBeforeGoogleRefusesThem) {
  // Short tokens stand in for Google's hour: the rounds of calls below, at
  // least kPace apart, span several lifetimes however fast the machine runs
  // them, so a token used past its end would be refused on the way.
  constexpr auto kLifetime = 3s;
  constexpr auto kPace = 400ms;
  constexpr int kRounds = 20;
  GoogleServer server([](server::PluginList& plugins) {
    google_drive::add_google_drive_plugin(plugins);
    google_mail::add_google_mail_plugin(plugins);
  });
  fakes::FakeGoogle& google = server.google();
  fakes::FakeGoogleDrive drive(google);
  fakes::FakeGmail gmail(google);
  google.set_token_lifetime(kLifetime);
  const std::string file_id = drive.add_file({.name = "notes.txt", .content = "hi", .owner = "ada@example.com"});

  const Caller caller = server.new_caller("expiry");
  // The expiry as the OAuth callback stores it: from when the token was asked for.
  const auto asked = std::chrono::system_clock::now();
  for (const char* connector : {"google_drive", "google_mail"}) {
    link_google_account(server.services(), google, caller.client_id, caller.user_id, connector, "ada@example.com", {},
                        asked + kLifetime);
  }

  int calls = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto file = server.call("POST", "google_drive", "/get_file", &caller, json::Object{{"id", file_id}});
    EXPECT_EQ(file.status, 200) << file.body;
    const auto drafts = server.call("POST", "google_mail", "/list_drafts", &caller, json::Object{});
    EXPECT_EQ(drafts.status, 200) << drafts.body;
    calls += 2;
    std::this_thread::sleep_for(kPace);
  }
  EXPECT_GE(calls, 20);
  EXPECT_EQ(google.expired_tokens_presented(), 0);
  EXPECT_GE(google.issued_access_tokens().size(), 2u) << "the tokens were renewed along the way";
}

}  // namespace
}  // namespace vesk::google::testing
