#include "ruvika/services/base.hpp"

#include "common/exception.hpp"
#include "common/oauth/token_request.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/call_time.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/token_endpoint_failure.hpp"
#include "json/members.hpp"
#include "ruvika/errors.hpp"
#include "web/errors.hpp"

#include <algorithm>
#include <cctype>

namespace vesk::ruvika::services {
namespace {

constexpr std::string_view kRefreshFailed = "Failed to refresh integration token: ";
constexpr std::string_view kRelinkMessage =
    "The Ruvika refresh token has expired and the integration was removed: link the Ruvika account again";
// Said when a call needs a renewal the stored text cannot make.
constexpr std::string_view kNoStoredAccessToken = "no access token is stored";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The "message" member of a failed answer's JSON body; nothing when the body
// is not a JSON object; "" when it has no message.
std::optional<std::string> error_message(const http::Response& response) {
  json::Value body;
  try {
    body = response.json();
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  const auto* object = body.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* message = object->if_contains("message");
  if (message == nullptr || message->is_null()) return std::string();
  return message->is_string() ? std::string(message->as_string()) : json::dump(*message);
}

json::Value decode_success(const http::Response& response) {
  try {
    return response.json();
  } catch (const json::ParseError&) {
    throw RuvikaRequestError("Ruvika API answered " + std::to_string(response.status) + " with text that is not JSON");
  }
}

http::Response send(http::Client& http, const http::Request& request) {
  try {
    return http.perform(request);
  } catch (const http::TimeoutError&) {
    throw RuvikaRequestError("Ruvika API did not answer in time");
  } catch (const http::TransportError&) {
    throw RuvikaRequestError("Ruvika API could not be reached");
  }
}

// An outage at the token endpoint (http/token_endpoint_failure.hpp) says
// nothing of the link: the answer is the failed renewal's as ever (502, the
// service's words), with Retry-After, since a later try may work, and the
// stored tokens are left as they are.
[[noreturn]] void refresh_unavailable(const std::string& message, const http::TokenFailure& failure) {
  throw web::HttpError(502, message, web::Headers{{"Retry-After", failure.retry_after_value()}});
}

http::Response send_token_request(http::Client& http, const http::Request& request) {
  try {
    return http.perform(request);
  } catch (const http::TimeoutError&) {
    refresh_unavailable("Ruvika API did not answer in time", http::token_endpoint_unreachable());
  } catch (const http::TransportError&) {
    refresh_unavailable("Ruvika API could not be reached", http::token_endpoint_unreachable());
  }
}

}  // namespace

RuvikaServiceBase::RuvikaServiceBase(credentials::RuvikaCredentials credentials, RuvikaSettings settings,
                                     const host::store::ThirdPartyIntegrationService& store,
                                     std::shared_ptr<http::Client> http,
                                     const common::oauth::SingleFlightRefresh& refresher)
    : credentials_(std::move(credentials)),
      settings_(std::move(settings)),
      store_(store),
      http_(std::move(http)),
      refresher_(refresher) {}

bool RuvikaServiceBase::is_oauth_endpoint(std::string_view endpoint) {
  return endpoint.find("oauth") != std::string_view::npos;
}

bool RuvikaServiceBase::is_token_related_error(std::string_view error_message) {
  const std::string text = lower(error_message);
  return text.find("token") != std::string::npos || text.find("bearer") != std::string::npos;
}

bool RuvikaServiceBase::is_expired_refresh_token_message(std::string_view error_message) {
  return lower(error_message).find(EXPIRED_REFRESH_INDICATOR_MESSAGE) != std::string::npos;
}

common::oauth::RefreshedCredential RuvikaServiceBase::exchange(const host::store::ThirdPartyIntegrationAuth& current,
                                                                const RuvikaSettings& settings,
                                                                const host::store::ThirdPartyIntegrationService& store,
                                                                http::Client& http) {
  const json::Object stored = credentials::read_auth_string(current.auth_string);
  const auto* tenant = stored.if_contains("tenant");
  if (tenant == nullptr || !tenant->is_string()) {
    throw std::invalid_argument("the stored credential names no tenant");
  }
  const std::string stored_refresh = json::text_member(stored, "refresh_token");
  if (stored_refresh.empty()) {
    // Nothing the service could accept: asking would only earn a refusal,
    // and no later call can do better. The record stays for its user to
    // remove (which asks nothing of the service) before linking again.
    throw relink_needed(current.user_identifier, "holds no refresh token to renew it with");
  }
  // The service spends the old refresh token as it answers, however late:
  // the answer is awaited for as long as the renewal's step leaves room to
  // store it.
  http::Request request = common::oauth::token_request(
      settings.base_url + "/oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", stored_refresh}},
      settings.client_id, settings.client_secret,
      http::call_time_within_work(http::kStoreReserve, DEFAULT_TIMEOUT));
  request.headers.set("Tenant", std::string(tenant->as_string()));
  const http::Response response = send_token_request(http, request);
  if (response.status >= 400) {
    const auto message = error_message(response);
    const std::string text = message ? *message : "";
    if (message && is_expired_refresh_token_message(text)) {
      // Only the record this renewal read, and only while it holds the refresh
      // token the service refused: the account removed and linked again while
      // the service answered is another link, and stays (the store's 404 then
      // says this one is gone), and so does a credential renewed meanwhile.
      (void)store.delete_integration_holding(current, current.auth_string);
      throw common::ExpiredSignatureError("Refresh token has expired: " + text);
    }
    std::string failed = std::string(kRefreshFailed) +
                         (message && !message->empty() ? *message : "status " + std::to_string(response.status));
    if (const http::TokenFailure failure = http::read_token_failure(response); failure.outage()) {
      refresh_unavailable(failed, failure);
    }
    throw RuvikaRequestError(failed);
  }
  const json::Value answer = decode_success(response);
  if (!answer.is_object()) throw std::invalid_argument("the token endpoint answered with no JSON object");
  json::Object token_data = answer.as_object();
  const bool brings_refresh_token = !json::text_member(token_data, "refresh_token").empty();
  if (!brings_refresh_token && json::text_member(token_data, "access_token").empty()) {
    // No token at all: a refusal answered as a success (an error body such as
    // {"statusCode": 400, "message": ...}). The service spent nothing, so
    // the stored text stays as it is and the next call tries again.
    const std::string said = error_message(response).value_or("");
    throw RuvikaRequestError(std::string(kRefreshFailed) +
                             (said.empty() ? "the token endpoint answered without a token" : said));
  }
  // Every answer with a token replaces the stored text, before its access
  // token is looked at: the service has spent the old refresh token by now,
  // and the answer may hold the only one that still works. One that brings
  // no new refresh token leaves the old one valid (RFC 6749 section 6): it
  // is kept, or the next renewal would have nothing to send.
  if (!brings_refresh_token) token_data["refresh_token"] = stored_refresh;
  const json::Object auth_data =
      credentials::build_auth_data(token_data, std::string(tenant->as_string()), common::oauth::now());
  return {credentials::write_auth_string(auth_data), credentials::split_scope(token_data)};
}

std::optional<json::Object> RuvikaServiceBase::refresh_token() const {
  try {
    if (!credentials_.integration) throw std::invalid_argument("the credential belongs to no stored integration");
    // The renewal's step may outlast this client: it holds a copy of the
    // settings, and the store and HTTP client the plugin keeps.
    const auto stored = refresher_.refresh(
        *credentials_.integration,
        [settings = settings_, &store = store_, http = http_](const host::store::ThirdPartyIntegrationAuth& current) {
          return exchange(current, settings, store, *http);
        });
    json::Object auth_data = credentials::read_auth_string(stored.auth_string);
    const auto* access_token = auth_data.if_contains("access_token");
    if (access_token == nullptr || !access_token->is_string() || access_token->as_string().empty()) {
      return std::nullopt;
    }
    return auth_data;
  } catch (const common::ExpiredSignatureError&) {
    throw;
  } catch (const RuvikaRequestError&) {
    throw;
  } catch (const web::ErrorAnswer&) {
    throw;  // an outage at the token endpoint, with its Retry-After
  } catch (const host::VeskException&) {
    // Removed meanwhile (404) or another request still refreshing (503):
    // the status says more than a wrapped message would.
    throw;
  } catch (const host::runtime::WorkStopped&) {
    throw;
  } catch (const std::exception& error) {
    throw RuvikaRequestError(std::string(kRefreshFailed) + error.what());
  }
}

json::Value RuvikaServiceBase::make_request(std::string_view method, std::string_view endpoint,
                                            const std::optional<http::Params>& data,
                                            const RequestOptions& options) const {
  const bool oauth = is_oauth_endpoint(endpoint);
  http::Request request;
  request.method = std::string(method);
  request.url = oauth ? settings_.base_url + std::string(endpoint)
                      : settings_.base_url + "/" + settings_.api_version + std::string(endpoint);
  if (!oauth) request.headers = credentials_.get_headers();
  for (const auto& [name, value] : options.headers) request.headers.set(name, value);
  if (options.auth) {
    request.headers.set("Authorization",
                        common::oauth::basic_authorization(options.auth->first, options.auth->second));
  }
  if (data) request.body = http::FormBody{*data};
  request.connect_timeout = DEFAULT_TIMEOUT;
  request.timeout = DEFAULT_TIMEOUT;

  // A stored text without a usable access token (a renewal answered
  // without one) is renewed before anything is sent, as a token the service
  // refuses would be, and the call goes out once, with the new token.
  std::string message(kNoStoredAccessToken);
  if (oauth || options.auth || !credentials_.access_token.value_or("").empty()) {
    const http::Response first = send(*http_, request);
    if (first.status < 400) return decode_success(first);
    message = error_message(first).value_or("");
    if (oauth || !is_token_related_error(message)) throw RuvikaStatusError(first.status, message);
  }

  std::optional<json::Object> renewed;
  try {
    renewed = refresh_token();
  } catch (const common::ExpiredSignatureError&) {
    // The integration is gone with its refresh token: only a new link helps.
    throw host::UnauthorizedException(std::string(kRelinkMessage));
  }
  if (!renewed) throw RuvikaRequestError("Failed to automatically refresh integration token. Errors: " + message);
  // The repetition carries the credential's headers with the new token, not
  // the caller's extra headers.
  request.headers = credentials_.get_headers();
  request.headers.set("Authorization", "Bearer " + std::string(renewed->at("access_token").as_string()));
  if (options.auth) {
    request.headers.set("Authorization",
                        common::oauth::basic_authorization(options.auth->first, options.auth->second));
  }
  const http::Response second = send(*http_, request);
  if (second.status >= 400) throw RuvikaStatusError(second.status, error_message(second).value_or(""));
  return decode_success(second);
}

}  // namespace vesk::ruvika::services
