#pragma once
// Google Admin API Plugin: lists the Google Workspace groups of one user
// through the server's service account, for every caller that passes the key
// check. It links no accounts: its integration operations do nothing.

#include "common/plugin.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server
namespace vesk::google::client {
class ServiceAccountTokenCache;
}

namespace vesk::google_admin {

class GoogleAdminApiPlugin final : public common::ThirdPartyIntegrationPlugin {
 public:
  static constexpr std::string_view kName = "google_admin";
  // Read-only access to the Directory's groups.
  static constexpr std::string_view kGroupReadonlyScope =
      "https://www.googleapis.com/auth/admin.directory.group.readonly";

  explicit GoogleAdminApiPlugin(const server::PluginContext& context);

  [[nodiscard]] const std::vector<std::string>& scope() const noexcept { return scope_; }

  // Nothing to link: each answers empty and touches nothing.
  std::string initialize_authorization(const std::string& callback_url,
                                       const handler::ExposedDefaultHeaders& headers) override;
  json::Value initialize_custom_configuration(const json::Object& configuration,
                                              const handler::ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const json::Object& arguments) override;
  void remove_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const handler::ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;
  json::Value get_integration(const std::string& user_identifier,
                              const handler::ExposedDefaultHeaders& headers) override;

 private:
  std::vector<std::string> scope_;
  // Service-account tokens outlive single calls, so each call does not mint one.
  std::shared_ptr<google::client::ServiceAccountTokenCache> token_cache_;
};

// Adds the plugin "google_admin" to the server's plugin list.
void add_google_admin_plugin(server::PluginList& plugins);

}  // namespace vesk::google_admin
