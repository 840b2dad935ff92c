#include "mcp_sign_in/pkce.hpp"

#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "host/crypto/random.hpp"

namespace vesk::mcp_sign_in::pkce {

std::string s256_challenge(std::string_view verifier) {
  return host::crypto::base64url_encode(host::crypto::sha256(verifier));
}

std::string new_verifier() { return host::crypto::random_token(32); }

bool is_well_formed(std::string_view value) noexcept {
  if (value.size() < 43 || value.size() > 128) return false;
  for (const char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (!unreserved) return false;
  }
  return true;
}

bool verify(std::string_view verifier, std::string_view challenge) {
  return is_well_formed(verifier) && host::crypto::constant_time_equals(s256_challenge(verifier), challenge);
}

}  // namespace vesk::mcp_sign_in::pkce
