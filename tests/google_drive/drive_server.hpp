#pragma once
// The one server of this test executable: the plugin "google_drive" on the
// fake Google with Drive, and callers whose Google account is linked to it.

#include "../google/google_server.hpp"
#include "../google/linked_account.hpp"
#include "fakes/fake_google_drive.hpp"
#include "google_drive/plugin.hpp"

namespace vesk::google::testing {

inline GoogleServer& server() {
  static GoogleServer instance([](server::PluginList& plugins) { google_drive::add_google_drive_plugin(plugins); });
  return instance;
}

inline fakes::FakeGoogleDrive& drive() {
  static fakes::FakeGoogleDrive instance(server().google());
  return instance;
}

// A caller whose Google account is linked to "google_drive".
inline Caller linked_caller(const std::string& name) {
  const Caller caller = server().new_caller(name);
  link_google_account(server().services(), server().google(), caller.client_id, caller.user_id, "google_drive",
                      "ada@example.com");
  return caller;
}

inline http::Response post(const Caller& caller, const std::string& path, json::Object body) {
  return server().call("POST", "google_drive", path, &caller, json::Value(std::move(body)));
}

}  // namespace vesk::google::testing
