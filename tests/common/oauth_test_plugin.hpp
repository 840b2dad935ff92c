#pragma once
// A small OAuth 2.0 plugin on the integration base, for the end-to-end tests
// only: it links accounts of the fake authorization server at
// "https://auth.example.test" (tests remap that host to the fake).
//
// Settings: VESK_API_URL (public base of the redirect URI),
// OAUTHTEST_CLIENT_ID, OAUTHTEST_CLIENT_SECRET.

#include "common/plugin.hpp"
#include "server/plugin_list.hpp"

#include <optional>
#include <string>

namespace vesk::server {
class HostServices;
}

namespace vesk::common::testing {

inline constexpr const char* kOAuthTestPlugin = "oauthtest";
inline constexpr const char* kAuthHost = "auth.example.test";

class OAuthTestPlugin final : public ThirdPartyIntegrationPlugin {
 public:
  explicit OAuthTestPlugin(const server::PluginContext& context);

  std::optional<std::string> initialize_authorization(const std::string& callback_url, const Caller& caller) override;
  json::Value initialize_custom_configuration(const json::Object& configuration, const Caller& caller) override;
  std::string success_authorize_callback(const json::Object& arguments) override;
  std::optional<std::string> remove_integration(const std::string& user_identifier, const Caller& caller) override;
  void select_integration(const std::string& user_identifier, const Caller& caller) override;
  // The account without its credential: this plugin has no right check for
  // reading stored tokens, so it never answers them.
  json::Value get_integration(const std::string& user_identifier, const Caller& caller) override;

 private:
  [[nodiscard]] std::string redirect_uri() const;

  const server::HostServices& services_;
  std::string api_url_;
  std::string client_id_;
  std::string client_secret_;
};

void add_oauth_test_plugin(server::PluginList& plugins);

}  // namespace vesk::common::testing
