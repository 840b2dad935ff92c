#include "mcp_sign_in/vesk_token_verifier.hpp"

#include <exception>
#include <utility>

#include "caller_key/authentication_schema.hpp"
#include "caller_key/http_headers.hpp"
#include "host/identity/token_service.hpp"
#include "host/logging.hpp"
#include "host/runtime/memory_budget.hpp"
#include "json/members.hpp"
#include "mcp_sign_in/email_domain.hpp"
#include "mcp_sign_in/header_manager.hpp"
#include "web/request.hpp"

namespace vesk::mcp_sign_in {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("handler.mcp.auth.vesk_token_verifier"); }

}  // namespace

VeskTokenVerifier::VeskTokenVerifier(std::shared_ptr<mcp_protocol::TokenVerifier> google_verifier,
                                     const host::ConfigService& config, std::vector<std::string> required_scopes)
    : TokenVerifier(std::move(required_scopes)),
      google_verifier_(std::move(google_verifier)),
      allowed_email_domain_(normalize_email_domain(allowed_email_domain_setting(config))) {}

void VeskTokenVerifier::set_authentication_schema(std::shared_ptr<const caller_key::AuthenticationSchema> schema) {
  std::lock_guard lock(binding_mutex_);
  authentication_schema_ = std::move(schema);
}

void VeskTokenVerifier::set_verify_token_service(const host::identity::VerifyTokenService* service) {
  std::lock_guard lock(binding_mutex_);
  user_token_verifier_ = service;
}

std::shared_ptr<mcp_protocol::AccessToken> VeskTokenVerifier::verify_token(std::string_view token,
                                                                       const web::Request& request) {
  if (auto record = verify_vesk_token(token, request)) return record;
  log()->debug("VESK token validation failed; falling back to Google.");
  auto record = google_verifier_ ? google_verifier_->verify_token(token, request) : nullptr;
  if (record && !is_allowed_email(*record)) {
    log()->warn("Rejecting OAuth token due to disallowed email domain");
    throw EmailDomainNotAllowedError();
  }
  return record;
}

std::shared_ptr<mcp_protocol::AccessToken> VeskTokenVerifier::verify_vesk_only(std::string_view token,
                                                                           const web::Request& request) const {
  return verify_vesk_token(token, request);
}

std::shared_ptr<mcp_protocol::AccessToken> VeskTokenVerifier::verify_vesk_token(std::string_view token,
                                                                            const web::Request& request) const {
  std::shared_ptr<const caller_key::AuthenticationSchema> schema;
  const host::identity::VerifyTokenService* user_tokens = nullptr;
  {
    std::lock_guard lock(binding_mutex_);
    schema = authentication_schema_;
    user_tokens = user_token_verifier_;
  }
  if (!schema || user_tokens == nullptr) return nullptr;

  HeaderMap raw;
  for (const auto& [name, value] : request.headers) raw.set(name, value);
  const HeaderMap headers = process_colon_separated_api_key(raw);
  if (!has_api_key(headers)) return nullptr;
  // Lower-cased names, the later of two equal names winning.
  const caller_key::HttpHeaders normalized(headers.entries());

  host::runtime::MemoryOwner owner;
  try {
    schema->verify_authenticated(normalized);
    const auto authorization = normalized.get_header("authorization");
    const auto user_token = authorization ? caller_key::bearer_token(*authorization) : std::nullopt;
    // Only the request's own bearer token is vouched for by its headers.
    if (!user_token || *user_token != token) return nullptr;
    const std::string key = normalized.get_header("x-api-key").value_or("");
    // Verified: this user's part of its key's share is whose the request's
    // bytes are; the MCP app opens that scope (AccessToken::memory_owner).
    owner = host::runtime::MemoryBudget::owner_of(key, user_tokens->verify_token_and_get_user_id(key, *user_token));
  } catch (const std::exception& e) {
    log()->info("VESK authentication failed: {}", e.what());
    return nullptr;
  }

  auto record = std::make_shared<mcp_protocol::AccessToken>();
  record->token = normalized.get_header("authorization").value_or("");
  record->client_id = normalized.get_header("x-api-key").value_or("");
  record->scopes = required_scopes();
  record->claims["authenticated_via"] = "vesk";
  record->claims["api_key"] = record->client_id;
  record->memory_owner = owner;
  return record;
}

bool VeskTokenVerifier::is_allowed_email(const mcp_protocol::AccessToken& access_token) const {
  if (!allowed_email_domain_) return true;
  std::string email = json::text_member(access_token.claims, "email");
  if (email.empty()) {
    if (const auto* data = access_token.claims.if_contains("google_user_data"); data != nullptr && data->is_object()) {
      email = json::text_member(data->get_object(), "email");
    }
  }
  if (email.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    log()->info("OAuth token missing email; rejecting because ALLOWED_EMAIL_DOMAIN is set");
    return false;
  }
  return email_in_domain(email, *allowed_email_domain_);
}

}  // namespace vesk::mcp_sign_in
