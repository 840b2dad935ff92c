#pragma once
// A token verifier that vouches for platform credentials (client key and user
// token) needs the handler's API-key check and the host's token service. The
// MCP handler hands both over once, at its construction, to the verifier
// behind its servers' authentication provider when that verifier is one of
// these.

#include <memory>

namespace vesk::host::identity {
class VerifyTokenService;
}  // namespace vesk::host::identity

namespace vesk::caller_key {
class AuthenticationSchema;
}  // namespace vesk::caller_key

namespace vesk::mcp_sign_in {

class PlatformCredentialVerifier {
 public:
  virtual ~PlatformCredentialVerifier() = default;
  virtual void set_authentication_schema(std::shared_ptr<const caller_key::AuthenticationSchema> schema) = 0;
  // The service outlives the verifier (the host's services outlive the server).
  virtual void set_verify_token_service(const host::identity::VerifyTokenService* service) = 0;
};

}  // namespace vesk::mcp_sign_in
