#pragma once
// The one server of this test executable: the plugin "google_drive" on the
// fake Google with Drive, and callers whose Google account is linked to it.

#include "../google/google_server.hpp"
#include "fakes/fake_google_drive.hpp"
#include "google/auth/auth_string.hpp"
#include "google_drive/plugin.hpp"
#include "host/store/third_party_integration_service.hpp"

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
  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = caller.client_id;
  record.user_id = caller.user_id;
  record.connector = "google_drive";
  record.user_identifier = "ada@example.com";
  record.auth_string = auth::write_auth_string(server().google().issue_access_token("ada@example.com"),
                                               server().google().issue_refresh_token("ada@example.com"), std::nullopt);
  record.selected = true;
  (void)server().services().integrations().create_integration(record);
  return caller;
}

inline http::Response post(const Caller& caller, const std::string& path, json::Object body) {
  return server().call("POST", "google_drive", path, &caller, json::Value(std::move(body)));
}

}  // namespace vesk::google::testing
