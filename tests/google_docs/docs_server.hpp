#pragma once
// One server with the plugin "google_docs" per test executable, the fake
// Docs and Drive behind Google's hosts, and callers with a linked account.

#include "../google/google_server.hpp"
#include "../google/linked_account.hpp"
#include "fakes/fake_google_docs.hpp"
#include "fakes/fake_google_drive.hpp"
#include "google_docs/plugin.hpp"

#include <string>

namespace vesk::google::testing {

inline GoogleServer& server() {
  static GoogleServer instance([](server::PluginList& plugins) { google_docs::add_google_docs_plugin(plugins); });
  return instance;
}

inline fakes::FakeGoogleDrive& drive() {
  static fakes::FakeGoogleDrive instance(server().google());
  return instance;
}

inline fakes::FakeGoogleDocs& docs() {
  static fakes::FakeGoogleDocs instance(server().google(), &drive());
  return instance;
}

// A caller whose Google account is linked to `connector`.
inline Caller linked_caller(const std::string& name, const std::string& connector = "google_docs") {
  (void)docs();
  const Caller caller = server().new_caller(name);
  link_google_account(server().services(), server().google(), caller.client_id, caller.user_id, connector,
                      "ada@example.com");
  return caller;
}

inline http::Response post(const Caller& caller, const std::string& path, json::Object body) {
  return server().call("POST", "google_docs", path, &caller, json::Value(std::move(body)));
}

}  // namespace vesk::google::testing
