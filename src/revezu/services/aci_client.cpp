#include "revezu/services/aci_client.hpp"

#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vesk::revezu {
namespace {

constexpr std::size_t kMaxMessage = 300;

std::string segment(std::string_view text) { return "/" + http::path_segment(text); }

// ACI's own explanation of a failure, when its body carries one.
std::string service_message(const std::string& body) {
  std::string message;
  try {
    const json::Value parsed = json::parse(body);
    if (const auto* object = parsed.if_object()) {
      for (const std::string_view key : {"message", "detail", "error"}) {
        if (const json::Value* value = object->if_contains(key); value != nullptr && !value->is_null()) {
          message = value->is_string() ? std::string(value->get_string()) : json::dump(*value);
          break;
        }
      }
    }
  } catch (const json::ParseError&) {
  }
  if (message.size() > kMaxMessage) message = message.substr(0, kMaxMessage) + "...";
  return message;
}

// The call as log lines and messages may show it: method and path, no query.
std::string call_name(const http::Request& request, std::string_view base_url) {
  std::string path = request.url.substr(std::min(request.url.size(), base_url.size()));
  return request.method + " " + path;
}

json::Object require_object(json::Value value, const std::string& what) {
  if (!value.is_object()) throw AciError("ACI answered " + what + " with something other than an object", 200);
  return std::move(value.get_object());
}

json::Array require_array(json::Value value, const std::string& what) {
  if (!value.is_array()) throw AciError("ACI answered " + what + " with something other than a list", 200);
  return std::move(value.get_array());
}

}  // namespace

AciError::AciError(std::string message, int upstream_status, bool request_sent)
    : host::VeskException(std::move(message), 502), upstream_status_(upstream_status), request_sent_(request_sent) {}

AciClient::AciClient(http::Client& http, std::string api_key, std::string base_url,
                     std::chrono::milliseconds execute_timeout)
    : http_(http), api_key_(std::move(api_key)), base_url_(std::move(base_url)), execute_timeout_(execute_timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

http::Request AciClient::build_request(std::string method, const std::string& path, http::Params query,
                                       http::Body body) const {
  http::Request request;
  request.method = std::move(method);
  request.url = base_url_ + path;
  request.query = std::move(query);
  request.body = std::move(body);
  request.headers.add(std::string(kApiKeyHeader), api_key_);
  request.headers.add("Accept", "application/json");
  return request;
}

json::Value AciClient::perform(const http::Request& request) {
  const std::string call = call_name(request, base_url_);
  http::Response response;
  try {
    response = http_.perform(request);
  } catch (const http::TimeoutError& e) {
    throw AciError("ACI did not answer " + call + " in time", 0, e.request_sent());
  } catch (const http::TransportError& e) {
    throw AciError("ACI could not be reached for " + call + ": " + e.what(), 0, e.request_sent());
  }
  if (!response.ok()) {
    std::string message = "ACI answered " + std::to_string(response.status) + " to " + call;
    if (const std::string detail = service_message(response.body); !detail.empty()) message += ": " + detail;
    throw AciError(std::move(message), response.status);
  }
  try {
    return response.json();
  } catch (const json::ParseError&) {
    throw AciError("ACI answered " + call + " with a body that is not JSON", response.status);
  }
}

json::Array AciClient::search_functions(const std::optional<std::vector<std::string>>& app_names,
                                        std::string_view format) {
  http::Params query;
  if (app_names) {
    for (const auto& name : *app_names) query.emplace_back("app_names", name);
  }
  query.emplace_back("format", std::string(format));
  return require_array(perform(build_request("GET", "/functions/search", std::move(query))), "the function search");
}

AciExecution AciClient::execute_function(const std::string& function_name,
                                         const std::optional<json::Object>& function_arguments,
                                         const std::string& linked_account_owner_id) {
  json::Object body;
  body["function_input"] = function_arguments.value_or(json::Object());
  body["linked_account_owner_id"] = linked_account_owner_id;
  http::Request request =
      build_request("POST", "/functions" + segment(function_name) + "/execute", {}, http::JsonBody{std::move(body)});
  request.timeout = execute_timeout_;
  const json::Object answer = require_object(perform(request), "a function execution");
  AciExecution execution;
  const json::Value* success = answer.if_contains("success");
  execution.success = success != nullptr && success->is_bool() && success->get_bool();
  if (const json::Value* data = answer.if_contains("data")) execution.data = *data;
  if (const json::Value* error = answer.if_contains("error")) execution.error = *error;
  return execution;
}

json::Array AciClient::list_linked_accounts(const std::string& linked_account_owner_id,
                                            const std::optional<std::string>& app_name) {
  http::Params query;
  if (app_name) query.emplace_back("app_name", *app_name);
  query.emplace_back("linked_account_owner_id", linked_account_owner_id);
  return require_array(perform(build_request("GET", "/linked-accounts", std::move(query))),
                       "the linked-account listing");
}

json::Object AciClient::get_linked_account(const std::string& linked_account_id) {
  return require_object(perform(build_request("GET", "/linked-accounts" + segment(linked_account_id))),
                        "a linked-account read");
}

void AciClient::delete_linked_account(const std::string& linked_account_id) {
  (void)perform(build_request("DELETE", "/linked-accounts" + segment(linked_account_id)));
}

std::string AciClient::link_oauth2(const std::string& app_name, const std::string& linked_account_owner_id,
                                   const std::string& after_oauth2_link_redirect_url) {
  const json::Object answer = require_object(
      perform(build_request("GET", "/linked-accounts/oauth2",
                            {{"app_name", app_name},
                             {"linked_account_owner_id", linked_account_owner_id},
                             {"after_oauth2_link_redirect_url", after_oauth2_link_redirect_url}})),
      "an OAuth 2.0 link");
  const json::Value* url = answer.if_contains("url");
  if (url == nullptr || !url->is_string()) throw AciError("ACI answered an OAuth 2.0 link without a URL", 200);
  return std::string(url->get_string());
}

void AciClient::link_no_auth(const std::string& app_name, const std::string& linked_account_owner_id,
                             std::chrono::milliseconds timeout) {
  json::Object body;
  body["app_name"] = app_name;
  body["linked_account_owner_id"] = linked_account_owner_id;
  http::Request request = build_request("POST", "/linked-accounts/no-auth", {}, http::JsonBody{std::move(body)});
  request.timeout = timeout;
  (void)perform(request);
}

json::Object AciClient::get_app(const std::string& app_name) {
  return require_object(perform(build_request("GET", "/apps" + segment(app_name))), "an app read");
}

json::Array AciClient::list_app_configurations() {
  return require_array(perform(build_request("GET", "/app-configurations")), "the app-configuration listing");
}

}  // namespace vesk::revezu
