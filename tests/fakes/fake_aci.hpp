#pragma once
// A loopback stand-in for the ACI tool platform, answering under its real
// address (remap kHost to it). Every call needs the account's key in
// "X-API-KEY" (401 otherwise).
//
//   GET    /v1/app-configurations                  the configured apps
//   GET    /v1/apps/{app}                          an app's details (404 unknown)
//   GET    /v1/functions/search                    app_names (repeatable), format=anthropic
//   POST   /v1/functions/{function}/execute        {"function_input", "linked_account_owner_id"}
//   GET    /v1/linked-accounts                     linked_account_owner_id, app_name
//   GET    /v1/linked-accounts/{id}                one account (404 unknown)
//   DELETE /v1/linked-accounts/{id}
//   POST   /v1/linked-accounts/no-auth             {"app_name", "linked_account_owner_id"}
//   GET    /v1/linked-accounts/oauth2              app_name, linked_account_owner_id,
//                                                  after_oauth2_link_redirect_url -> {"url"}
//   GET    /authorize/{link}                       the user's consent: creates the linked
//                                                  account, 302 to the after-link URL

#include "fakes/fake_server.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fakes {

class FakeAci {
 public:
  static constexpr const char* kHost = "api.aci.dev";

  explicit FakeAci(std::string api_key);

  [[nodiscard]] FakeServer& server() noexcept { return server_; }
  // "api.aci.dev=<this server>"
  [[nodiscard]] std::string remap_entry() const { return server_.remap_entry(kHost); }

  struct App {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> logo;
    std::vector<std::string> security_schemes;
    // Listed among the account's app configurations.
    bool configured = true;
  };
  void add_app(App app);
  // `function`: {"name", "description", "input_schema"}.
  void add_function(const std::string& app_name, json::Object function);
  // The whole answer of executing `function_name` from now on (by default
  // {"success": true, "data": {"function": name, "input": function_input}, "error": null}).
  void set_execution_answer(const std::string& function_name, json::Value answer);

  // A linked account as ACI keeps it; its id.
  std::string add_linked_account(const std::string& app_name, const std::string& owner_id,
                                 const std::optional<std::string>& access_token);
  void remove_linked_account(const std::string& id);
  [[nodiscard]] std::vector<json::Object> linked_accounts() const;
  // The token the next OAuth 2.0 consent gives ("aci-token-<n>" otherwise);
  // none: the account gets no credentials.
  void set_next_access_token(std::optional<std::string> token);

  // Every execution waits this long before it is answered, as a tool that
  // works for a while does (default none).
  void set_execution_delay(std::chrono::milliseconds delay);

  // Every endpoint answers 503 while down.
  void set_down(bool down);
  // Links without authentication block until released (FakeServer::release),
  // then make their account.
  void hold_no_auth_links(bool hold);
  // Links without authentication take this long to make their account and
  // answer, as a slow ACI does (default none).
  void set_no_auth_link_delay(std::chrono::milliseconds delay);
  // Links without authentication make their account, then answer 504 while
  // set, as a gateway in front of ACI that gave up waiting for it does.
  void set_no_auth_link_answers_lost(bool lost);
  // Links without authentication make their account, then answer `status`
  // (500: ACI failing after it made the account); 0 answers them as usual.
  void set_no_auth_link_status_after_making(int status);
  // Links without authentication make their account, then end the
  // connection before their answer's body while set: the answer is lost.
  void set_no_auth_link_answers_cut(bool cut);
  // Deleting a linked account answers 500 and keeps it while set; the other
  // endpoints work.
  void set_deletions_failing(bool failing);

 private:
  struct Link {
    std::string app_name;
    std::string owner_id;
    std::string after_url;
  };

  Handler guarded(Handler handler);
  Reply app_configurations(const RecordedRequest& request);
  Reply app(const RecordedRequest& request);
  Reply search(const RecordedRequest& request);
  Reply execute(const RecordedRequest& request);
  Reply list_accounts(const RecordedRequest& request);
  Reply get_account(const RecordedRequest& request);
  Reply delete_account(const RecordedRequest& request);
  Reply link_no_auth(const RecordedRequest& request);
  Reply link_oauth2(const RecordedRequest& request);
  Reply authorize(const RecordedRequest& request);
  [[nodiscard]] const App* find_app(std::string_view name) const;
  std::string add_account_locked(const std::string& app_name, const std::string& owner_id, std::string scheme,
                                 const std::optional<std::string>& access_token);

  std::string api_key_;
  mutable std::mutex mutex_;
  bool down_ = false;
  bool deletions_failing_ = false;
  bool hold_no_auth_links_ = false;
  std::chrono::milliseconds no_auth_link_delay_{0};
  int no_auth_link_status_after_making_ = 0;
  bool no_auth_link_answers_cut_ = false;
  std::chrono::milliseconds execution_delay_{0};
  std::vector<App> apps_;
  std::vector<std::pair<std::string, json::Object>> functions_;  // (app, function)
  std::map<std::string, json::Value> execution_answers_;
  std::vector<json::Object> accounts_;
  std::map<std::string, Link> links_;
  std::optional<std::string> next_token_;
  bool next_token_set_ = false;
  std::size_t counter_ = 0;
  FakeServer server_;  // last: its handlers use the members above
};

}  // namespace vesk::fakes
