#pragma once
// The token verifier of the MCP servers when Google sign-in is on. It accepts
// two kinds of caller, platform credentials first:
//  1. the request's own "X-Api-Key" (or client key, colon, user token) and
//     "Authorization: Bearer <user token>", both accepted by the platform; it
//     vouches only for the bearer token of the request being served, never for
//     another token that happens to travel with those headers;
//  2. otherwise a Google token, admitted only when the Google identity's
//     e-mail address lies in the allowed domain.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/runtime/mutex.hpp"
#include "mcp_protocol/auth_provider.hpp"
#include "mcp_sign_in/platform_verifier.hpp"
#include "mcp_sign_in/token_refused.hpp"

namespace vesk::host {
class ConfigService;
}  // namespace vesk::host

namespace vesk::mcp_sign_in {

// A Google identity outside the allowed e-mail domain.
class EmailDomainNotAllowedError : public TokenRefusedError {
 public:
  EmailDomainNotAllowedError()
      : TokenRefusedError("Email domain not allowed. Please log in using allowlisted email.") {}
};

class VeskTokenVerifier final : public mcp_protocol::TokenVerifier, public PlatformCredentialVerifier {
 public:
  // `google_verifier` decides about Google tokens (made with the same required
  // scopes). ALLOWED_EMAIL_DOMAIN is read once, here: unset or empty gives the
  // default domain, blanks only switch the domain rule off.
  VeskTokenVerifier(std::shared_ptr<mcp_protocol::TokenVerifier> google_verifier, const host::ConfigService& config,
                    std::vector<std::string> required_scopes = {});

  // Platform credentials first, then Google. Throws EmailDomainNotAllowedError
  // for a Google identity outside the allowed domain; nullptr for a token that
  // is not valid.
  [[nodiscard]] std::shared_ptr<mcp_protocol::AccessToken> verify_token(std::string_view token,
                                                                    const web::Request& request) override;
  // Platform credentials only; never asks Google, never throws for a refusal.
  [[nodiscard]] std::shared_ptr<mcp_protocol::AccessToken> verify_vesk_only(std::string_view token,
                                                                        const web::Request& request) const;

  // Until both are bound, platform credentials are never accepted.
  void set_authentication_schema(std::shared_ptr<const caller_key::AuthenticationSchema> schema) override;
  void set_verify_token_service(const host::identity::VerifyTokenService* service) override;

  // Whether a Google record's e-mail address ("email", else "email" inside
  // "google_user_data") lies in the allowed domain; true when the rule is off.
  [[nodiscard]] bool is_allowed_email(const mcp_protocol::AccessToken& access_token) const;
  // The normalized domain ("vesk.io"), or nothing when the rule is off.
  [[nodiscard]] const std::optional<std::string>& allowed_email_domain() const noexcept {
    return allowed_email_domain_;
  }

 private:
  [[nodiscard]] std::shared_ptr<mcp_protocol::AccessToken> verify_vesk_token(std::string_view token,
                                                                         const web::Request& request) const;

  std::shared_ptr<mcp_protocol::TokenVerifier> google_verifier_;
  std::optional<std::string> allowed_email_domain_;

  mutable host::runtime::ThreadMutex binding_mutex_;
  std::shared_ptr<const caller_key::AuthenticationSchema> authentication_schema_ VESK_GUARDED_BY(binding_mutex_);
  const host::identity::VerifyTokenService* user_token_verifier_ VESK_GUARDED_BY(binding_mutex_) = nullptr;
};

}  // namespace vesk::mcp_sign_in
