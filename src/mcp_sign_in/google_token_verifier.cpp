#include "mcp_sign_in/google_token_verifier.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>
#include <utility>

#include "credentials/scopes.hpp"
#include "host/logging.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "json/json.hpp"
#include "json/members.hpp"

namespace vesk::mcp_sign_in {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> log() { return host::logger("handler.mcp.auth.google_token_verifier"); }

// Google writes numbers in token-info as text ("3599").
std::optional<std::int64_t> integer_member(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(value->get_uint64());
  if (value->is_string()) {
    const auto& text = value->get_string();
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error == std::errc() && end == text.data() + text.size()) return number;
  }
  return std::nullopt;
}

// true, false, or unknown: token-info says "true"/"false", user-info a boolean.
std::optional<bool> boolean_member(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_bool()) return value->get_bool();
  if (value->is_string()) {
    if (value->get_string() == "true") return true;
    if (value->get_string() == "false") return false;
  }
  return std::nullopt;
}

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// The JSON object of a 200 answer, or nothing.
std::optional<json::Object> json_object(const http::Response& response) {
  if (response.status != 200) return std::nullopt;
  try {
    auto value = response.json();
    if (value.is_object()) return std::move(value.get_object());
  } catch (const json::ParseError&) {
  }
  return std::nullopt;
}

}  // namespace

GoogleTokenVerifier::GoogleTokenVerifier(std::shared_ptr<http::Client> http, std::string client_id,
                                         std::vector<std::string> required_scopes, std::chrono::milliseconds timeout)
    : TokenVerifier(std::move(required_scopes)),
      http_(std::move(http)),
      client_id_(std::move(client_id)),
      timeout_(timeout) {}

std::shared_ptr<mcp_protocol::AccessToken> GoogleTokenVerifier::verify_token(std::string_view token,
                                                                         const web::Request& /*request*/) {
  if (token.empty() || client_id_.empty()) return nullptr;
  const auto deadline = Clock::now() + timeout_;
  try {
    http::Request info_request;
    info_request.url = std::string(kTokenInfoUrl);
    // A form body keeps the token out of URLs that proxies and servers log.
    info_request.method = "POST";
    info_request.body = http::FormBody{{{"access_token", std::string(token)}}};
    info_request.connect_timeout = info_request.timeout = remaining(deadline);
    const auto info = json_object(http_->perform(info_request));
    if (!info) return nullptr;
    if (json::text_member(*info, "aud") != client_id_) return nullptr;
    const auto expires_in = integer_member(*info, "expires_in");
    if (expires_in && *expires_in <= 0) return nullptr;

    http::Request user_request;
    user_request.url = std::string(kUserInfoUrl);
    user_request.headers.set("Authorization", "Bearer " + std::string(token));
    user_request.connect_timeout = user_request.timeout = remaining(deadline);
    const auto user = json_object(http_->perform(user_request));
    if (!user) return nullptr;

    auto record = std::make_shared<mcp_protocol::AccessToken>();
    record->token = std::string(token);
    record->client_id = client_id_;
    record->scopes = vesk::credentials::split_scopes(json::text_member(*info, "scope"));
    std::string subject = json::text_member(*user, "sub");
    if (subject.empty()) subject = json::text_member(*info, "sub");
    std::string email = json::text_member(*user, "email");
    if (email.empty()) email = json::text_member(*info, "email");
    auto verified = boolean_member(*user, "email_verified");
    if (!verified) verified = boolean_member(*info, "email_verified");
    record->claims["sub"] = subject;
    record->claims["email"] = email;
    if (verified) record->claims["email_verified"] = *verified;
    record->claims["name"] = json::text_member(*user, "name");
    record->claims["picture"] = json::text_member(*user, "picture");
    record->claims["google_user_data"] = *user;
    if (const auto exp = integer_member(*info, "exp")) {
      record->expires_at = *exp;
    } else if (expires_in) {
      record->expires_at = static_cast<std::int64_t>(std::time(nullptr)) + *expires_in;
    }
    return record;
  } catch (const http::TimeoutError&) {
    log()->warn("Google token check timed out");
  } catch (const http::TransportError& e) {
    log()->warn("Google token check failed: {}", e.what());
  }
  return nullptr;
}

}  // namespace vesk::mcp_sign_in
