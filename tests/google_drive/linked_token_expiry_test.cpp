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
#include <string>

namespace vesk::google::testing {
namespace {

using namespace std::chrono_literals;

// The stored expiry says when a token ends, not time passing: a token whose
// stored end is past or close is already dead at Google here, so one sent
// without renewing it first is refused and counted; one far from its end is
// used as it is.
TEST(LinkedTokenExpiry, TokensAtOrNearTheirStoredEndAreRenewedBeforeGoogleRefusesThem) {
  struct Case {
    const char* name;
    // The stored expiry, from now.
    std::chrono::seconds stored_left;
    // Whether the token the account was linked with still works at Google.
    bool live_at_google;
    bool renewed;
  };
  const Case cases[] = {
      {"past its end", -5s, false, true},
      {"within the margin kept before its end", 30s, false, true},
      {"an hour from its end", 3600s, true, false},
  };
  GoogleServer server([](server::PluginList& plugins) {
    google_drive::add_google_drive_plugin(plugins);
    google_mail::add_google_mail_plugin(plugins);
  });
  fakes::FakeGoogle& google = server.google();
  fakes::FakeGoogleDrive drive(google);
  fakes::FakeGmail gmail(google);
  const std::string file_id = drive.add_file({.name = "notes.txt", .content = "hi", .owner = "ada@example.com"});

  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller = server.new_caller("expiry-" + std::to_string(++round));
    // A lifetime of nothing: the token is dead at Google as soon as it is made.
    google.set_token_lifetime(c.live_at_google ? 3600s : 0s);
    for (const char* connector : {"google_drive", "google_mail"}) {
      link_google_account(server.services(), google, caller.client_id, caller.user_id, connector, "ada@example.com",
                          {}, std::chrono::system_clock::now() + c.stored_left);
    }
    google.set_token_lifetime(3600s);
    const std::size_t issued = google.issued_access_tokens().size();

    const auto file = server.call("POST", "google_drive", "/get_file", &caller, json::Object{{"id", file_id}});
    EXPECT_EQ(file.status, 200) << file.body;
    const auto drafts = server.call("POST", "google_mail", "/list_drafts", &caller, json::Object{});
    EXPECT_EQ(drafts.status, 200) << drafts.body;
    EXPECT_EQ(google.expired_tokens_presented(), 0);
    // One renewal for each connector's integration, or none.
    EXPECT_EQ(google.issued_access_tokens().size(), issued + (c.renewed ? 2U : 0U));
  }
}

}  // namespace
}  // namespace vesk::google::testing
