#pragma once
// Proof Key for Code Exchange (RFC 7636), S256 only: the plain method would
// hand the verifier to whoever reads the authorization URL.

#include <string>
#include <string_view>

namespace vesk::mcp_sign_in::pkce {

// base64url(SHA-256(verifier)) without padding.
[[nodiscard]] std::string s256_challenge(std::string_view verifier);

// A fresh verifier: 43 characters from the unreserved set.
[[nodiscard]] std::string new_verifier();

// 43 to 128 characters of A-Z a-z 0-9 "-._~", the form both a verifier and a
// challenge take.
[[nodiscard]] bool is_well_formed(std::string_view value) noexcept;

// Whether `verifier` is the one `challenge` was made from (constant time).
[[nodiscard]] bool verify(std::string_view verifier, std::string_view challenge);

}  // namespace vesk::mcp_sign_in::pkce
