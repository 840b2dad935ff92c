#pragma once
// The ACI tool platform's API, as the ACI plugins use it: function search and
// execution, linked accounts, apps and the account's app configurations.
// Every call goes through the program's HTTP client to the real ACI address
// (tests remap it); the API key travels in the "X-API-KEY" header only.

#include "host/errors.hpp"
#include "http/request.hpp"
#include "json/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::http {
class Client;
}  // namespace vesk::http

namespace vesk::revezu {

// ACI could not be reached, or answered with a failing status or a body of
// the wrong shape. 502: the fault is upstream. The message names the call and
// ACI's own message, never the key.
class AciError : public host::VeskException {
 public:
  AciError(std::string message, int upstream_status = 0, bool request_sent = true);

  // ACI's HTTP status; 0 when no answer came.
  [[nodiscard]] int upstream_status() const noexcept { return upstream_status_; }
  // False only when no byte of the request went out (ACI could not be
  // reached at all), so ACI cannot have acted on it.
  [[nodiscard]] bool request_sent() const noexcept { return request_sent_; }

 private:
  int upstream_status_;
  bool request_sent_;
};

// What ACI says about one function execution.
struct AciExecution {
  bool success = false;
  json::Value data;
  json::Value error;
};

class AciClient {
 public:
  // Tool-definition format of the function search.
  static constexpr std::string_view kAnthropicFormat = "anthropic";
  static constexpr std::string_view kApiKeyHeader = "X-API-KEY";
  // Tools may work for a while before ACI answers an execution.
  static constexpr std::chrono::milliseconds kExecuteTimeout{120'000};

  // Keeps a reference to `http`, which must outlive the client.
  AciClient(http::Client& http, std::string api_key, std::string base_url,
            std::chrono::milliseconds execute_timeout = kExecuteTimeout);

  [[nodiscard]] const std::string& base_url() const noexcept { return base_url_; }
  // How long one function execution may take before ACI's answer is given up.
  [[nodiscard]] std::chrono::milliseconds execute_timeout() const noexcept { return execute_timeout_; }

  // The functions of the apps named (of every app when none), each a map with
  // "name", "description" and "input_schema".
  [[nodiscard]] json::Array search_functions(const std::optional<std::vector<std::string>>& app_names,
                                             std::string_view format = kAnthropicFormat);
  // Runs a function for the linked account of that owner (arguments absent:
  // an empty input).
  [[nodiscard]] AciExecution execute_function(const std::string& function_name,
                                              const std::optional<json::Object>& function_arguments,
                                              const std::string& linked_account_owner_id);

  // The owner's linked accounts of the app (of every app when none); a list,
  // possibly empty. A body that is not a list is an AciError.
  [[nodiscard]] json::Array list_linked_accounts(const std::string& linked_account_owner_id,
                                                 const std::optional<std::string>& app_name);
  [[nodiscard]] json::Object get_linked_account(const std::string& linked_account_id);
  void delete_linked_account(const std::string& linked_account_id);
  // Starts an OAuth 2.0 link: the address where the user authorises the app.
  // ACI sends the browser to `after_oauth2_link_redirect_url` afterwards.
  [[nodiscard]] std::string link_oauth2(const std::string& app_name, const std::string& linked_account_owner_id,
                                        const std::string& after_oauth2_link_redirect_url);
  // Links an app that needs no authentication, at once. ACI makes the
  // account even when its answer comes late: `timeout` is how long the
  // caller can still use that answer.
  void link_no_auth(const std::string& app_name, const std::string& linked_account_owner_id,
                    std::chrono::milliseconds timeout);

  // The app's details ("security_schemes", "description", "logo" ...).
  [[nodiscard]] json::Object get_app(const std::string& app_name);
  // The apps configured on the account, each with "app_name".
  [[nodiscard]] json::Array list_app_configurations();

  // The request of one call: base URL + path (each caller-given segment
  // percent-encoded by the caller), the key header, JSON accepted.
  [[nodiscard]] http::Request build_request(std::string method, const std::string& path, http::Params query = {},
                                            http::Body body = http::NoBody{}) const;

 private:
  // Sends and answers the JSON body of a 2xx answer; AciError otherwise.
  json::Value perform(const http::Request& request);

  http::Client& http_;
  std::string api_key_;
  std::string base_url_;
  std::chrono::milliseconds execute_timeout_;
};

}  // namespace vesk::revezu
