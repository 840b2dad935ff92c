#pragma once
// The remote tool-catalogue plugin bound to one ACI app: its catalogue is the
// app's ACI functions (keyed by the last "__" piece of the function name, in
// lower case), each tool runs the ACI function for the caller's linked account
// at ACI, and users link that account through OAuth 2.0 or, for apps without
// authentication, at once.
//
// A caller's linked account is known at ACI by a user linked id (linked_ids.hpp)
// rebuilt from the stored integration's user identifier and the caller's user
// id. A stored integration whose linked account ACI confirms to be gone is
// removed; an answer ACI cannot be trusted on (an error, a body of the wrong
// shape, or an empty listing that a second look contradicts) removes nothing.
// The stored credential is never presented (tools run by the owner id), so a
// record whose credential this server's key does not open serves as any other.

#include "common/caller.hpp"
#include "common/remote/plugin.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/store/third_party_integration_auth.hpp"
#include "json/json.hpp"
#include "revezu/services/aci_client.hpp"
#include "revezu/services/late_account_search.hpp"
#include "revezu/credentials/linked_ids.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vesk::host {
class CacheService;
class ConfigService;
}  // namespace vesk::host
namespace vesk::host::identity {
class ClientAwareService;
class GetUserService;
class VerifyTokenService;
}  // namespace vesk::host::identity
namespace vesk::host::runtime {
class Executor;
}  // namespace vesk::host::runtime
namespace vesk::host::store {
class ThirdPartyIntegrationService;
}  // namespace vesk::host::store
namespace vesk::http {
class Client;
}  // namespace vesk::http

namespace vesk::revezu {

// The host services the plugin uses; all must outlive it.
struct RevezuServices {
  const host::ConfigService& config;
  host::CacheService& cache;
  const host::store::ThirdPartyIntegrationService& integrations;
  const host::identity::ClientAwareService& client_aware_service;
  const host::identity::VerifyTokenService& verify_token_service;
  const host::identity::GetUserService& get_user_service;
  http::Client& http_client;
  // Where a link's call to ACI waits for its answer beside the link, which
  // may stop waiting first.
  host::runtime::Executor& executor;
  // The 4-letter suffix of new user linked ids.
  SuffixSource draw_suffix = random_suffix;
};

// Read once, at start.
struct RevezuSettings {
  // REVEZU_API_KEY: the ACI account's key. Required.
  std::string api_key;
  // REVEZU_BASE_URL: the ACI API address (DEFAULT_REVEZU_URL when unset or empty).
  std::string base_url;
  // VESK_API_URL: the server's public base address, in front of the OAuth
  // return path.
  std::string api_url;
  // REVEZU_EXECUTE_TIMEOUT_SECONDS: how long ACI may take to answer one
  // function execution (AciClient::kExecuteTimeout when unset).
  std::chrono::milliseconds execute_timeout = AciClient::kExecuteTimeout;
  // How long a link without authentication waits for ACI before its caller
  // is told it failed; not a setting (tests shorten it).
  std::chrono::milliseconds link_step_limit = host::runtime::kDetachedStepLimit;
  // How long ACI's answer to that link is awaited, whatever became of the
  // link (within what a stopping process waits for its detached steps); and
  // how the account ACI may have made for a link that failed without saying
  // what ACI made is looked for, after its caller was answered, to be
  // deleted. Not settings (tests shorten and lengthen them).
  std::chrono::milliseconds link_answer_wait = std::chrono::seconds(40);
  LateAccountSearch late_account_search;

  // None when REVEZU_API_KEY is unset or empty.
  [[nodiscard]] static std::optional<RevezuSettings> from_config(const host::ConfigService& config);
};

class RevezuServerPlugin final : public common::remote::RemoteServerPlugin {
 public:
  // The plugin "revezu" of no particular app (its search is not limited to
  // an app, and it links nothing).
  [[nodiscard]] static handler::PluginInfo base_info();

  // `app_name`: the ACI app served (none or empty: no app). Loads nothing yet
  // (start_tool_load, or the serving handlers, do).
  RevezuServerPlugin(handler::PluginInfo info, std::shared_ptr<handler::Router> router, RevezuServices services,
                     const RevezuSettings& settings, std::optional<std::string> app_name);
  ~RevezuServerPlugin() override;

  [[nodiscard]] const std::optional<std::string>& app_name() const noexcept { return app_name_; }
  [[nodiscard]] AciClient& aci() noexcept { return aci_; }

  // Catalogue.
  [[nodiscard]] json::Object fetch_tools() override;
  // The function's result data. UnauthorizedException without a caller;
  // IntegrationDoesNotExistException without a live integration; a failed
  // execution is AciToolError "Failed to execute tool, error: ..." (502).
  [[nodiscard]] json::Value execute_tool(const std::string& tool_name, const json::Object& arguments,
                                         const common::Caller* caller) override;
  // ACI's own limit on an execution, with room for finding the caller's
  // linked account first.
  [[nodiscard]] std::optional<std::chrono::milliseconds> tool_time_limit() const override;

  // Integration life cycle.
  // An OAuth 2.0 app: the ACI address where the user authorises it (the
  // state carries the new user identifier). An app without authentication:
  // a new account linked at ACI and stored under a new user identifier, each
  // call, {"success": true, "message": "App linked successfully"}. Every
  // failure (no app, no scheme to link by, ACI, the caller, an integration
  // already stored): UnauthorizedException "This plugin does not support app
  // integration yet.", the cause logged.
  [[nodiscard]] json::Value initialize_authorization(const std::string& callback_url,
                                                     const common::Caller& caller) override;
  // Always fails (501).
  [[nodiscard]] json::Value initialize_custom_configuration(const json::Object& configuration,
                                                            const common::Caller& caller) override;
  // Stores the integration of the state's user identifier with the linked
  // account's token; answers the user identifier.
  [[nodiscard]] std::string success_authorize_callback(const json::Object& arguments) override;
  void remove_integration(const std::string& user_identifier, const common::Caller& caller) override;
  // True with a live integration; links an app without authentication on the
  // spot for a caller without one (link_no_auth_on_the_spot). Never fails.
  [[nodiscard]] bool user_has_integration(const common::Caller& caller) override;
  void select_integration(const std::string& user_identifier, const common::Caller& caller) override;
  // The stored integration without its credential (so also one whose
  // credential this server's key does not open).
  [[nodiscard]] json::Value get_integration(const std::string& user_identifier,
                                            const common::Caller& caller) override;

  // Linked-account identifiers.
  // A new id for the caller whose user identifier none of the caller's
  // stored integrations of this plugin has. UnauthorizedException "Error
  // generating user linked id: ..." on any failure.
  [[nodiscard]] std::string generate_user_linked_id(const common::Caller& caller) const;
  // The id of the first ACI linked account of the owner for this app, or none.
  [[nodiscard]] std::optional<std::string> get_revezu_linked_account_id(const std::string& user_linked_id);
  // The user linked id of the caller's live integration (the one the
  // "x-vesk-integration" header names, else the default one).
  [[nodiscard]] std::string get_user_linked_id(const common::Caller& caller);
  // handler::authorize_redirect_uri of VESK_API_URL and the plugin.
  [[nodiscard]] std::string get_redirect_uri() const;

  // The answer of GET /integrations/{user_identifier}: every stored member
  // but the credential.
  [[nodiscard]] static json::Object integration_answer(const host::store::ThirdPartyIntegrationAuth& integration);

 private:
  // Links the app without authentication at ACI for that owner id and stores
  // the integration (IntegrationExistsException when stored already), as one
  // detached step of link_step_limit, whose time ACI's answer may take. An
  // answer that comes after the step has ended (its caller told the link
  // failed) names an account nobody will use, and so may a link that failed
  // without telling what ACI made: that account is looked for by its owner
  // id and deleted, after the caller has been answered (late_account_search).
  void link_no_auth_app(const std::string& user_linked_id, const common::Caller& caller);
  void store_no_auth_integration(const std::string& user_linked_id, const common::Caller& caller);
  // Links the app without authentication for a caller without an integration
  // of this plugin: one link per user at a time (others wait for it and find
  // it stored). The owner id drawn is kept until its integration is stored,
  // so a try after one that failed after ACI had made the account finds that
  // account instead of making a second one.
  void link_no_auth_on_the_spot(const common::Caller& caller);
  [[nodiscard]] std::optional<std::string> get_3rd_party_auth_token(const std::string& user_linked_id);
  // The app name to ask ACI about: none when the plugin has none.
  [[nodiscard]] std::optional<std::string> app_filter() const;

  RevezuServices services_;
  std::string redirect_uri_;
  std::optional<std::string> app_name_;
  AciClient aci_;
  std::chrono::milliseconds link_step_limit_;
  std::chrono::milliseconds link_answer_wait_;
  LateAccountSearch late_account_search_;
};

// A tool run that ACI reports as failed: the caller gets ACI's error text
// with a failing status.
class AciToolError : public host::VeskException {
 public:
  explicit AciToolError(std::string message) : host::VeskException(std::move(message), 502) {}
};

}  // namespace vesk::revezu
