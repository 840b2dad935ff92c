#pragma once
// Revoking the tokens of an X credential at X's revocation endpoint (RFC
// 7009): when the user removes the integration, and when a renewal's new
// pair arrives for an integration removed while X was minting it.

#include "twitter/constants.hpp"
#include "twitter/credentials/token.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::http {
class Client;
}

namespace vesk::twitter::credentials {

// One token a stored credential holds, with its "token_type_hint".
struct HeldToken {
  std::string token;
  std::string_view hint;
};

// The tokens a stored credential holds, in the order they are revoked: the
// access token, then the refresh token. A member that is missing, not text or
// empty is left out, and a credential that is not a JSON object holds
// nothing: a renewal answer may have left either token out, and what is not
// held cannot be revoked.
[[nodiscard]] std::vector<HeldToken> held_tokens(const std::optional<std::string>& auth_string);

// A revocation X never got or never answered: whether the token still works
// is unknown. Names the hint, never the token.
class RevocationUnsent : public std::runtime_error {
 public:
  RevocationUnsent(std::string_view hint, bool timed_out);

  [[nodiscard]] std::string_view hint() const noexcept { return hint_; }
  [[nodiscard]] bool timed_out() const noexcept { return timed_out_; }

 private:
  std::string_view hint_;
  bool timed_out_;
};

// Asks X to revoke one token. X refusing it, whatever its status, is logged
// and not thrown: X refuses tokens it no longer knows (already revoked,
// expired, spent by a renewal), and the token's end is X's then. Throws
// RevocationUnsent when X could not be reached or did not answer in time.
void revoke(http::Client& http, const TwitterSettings& settings, const HeldToken& held);

// Revoking both tokens of a credential, each within X's own time limit.
inline constexpr std::chrono::seconds kRevocationsLimit = 2 * DEFAULT_TIMEOUT + std::chrono::seconds(5);

// The tokens X handed a renewal whose integration was removed while X was
// minting them: nothing will ever use them, and nobody else knows them, so
// they are revoked here, whatever became of the caller, each one tried
// whatever became of the other. A failure is logged.
void revoke_orphaned_credential(http::Client& http, const TwitterSettings& settings,
                                const std::string& auth_string) noexcept;

}  // namespace vesk::twitter::credentials
