#pragma once
// Who a request acts for: the client that owns the "X-Api-Key" and the user
// named by the bearer token of "Authorization". Plugins that accept the
// platform's master keys handle those before asking here: a master key is no
// client.

#include "host/identity/models.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vesk::handler {
struct ExposedDefaultHeaders;
}
namespace vesk::host::identity {
class ClientAwareService;
class VerifyTokenService;
}  // namespace vesk::host::identity

namespace vesk::common::helper {

class HeaderHelper {
 public:
  static constexpr std::string_view BEARER_TOKEN_PREFIX = "Bearer ";

  // Keeps references: both services must outlive the helper.
  HeaderHelper(const host::identity::ClientAwareService& client_aware_service,
               const host::identity::VerifyTokenService& token_service)
      : client_aware_service_(client_aware_service), token_service_(token_service) {}

  // The client and the user id. InvalidClientException "Not a valid client
  // (are you using a master key?)" when the key belongs to no client (checked
  // first); UnauthorizedException when "Authorization" is missing or does not
  // start with "Bearer " (case-sensitive); the token service's own errors for a
  // token it refuses. The token is the rest of the header, untrimmed.
  [[nodiscard]] std::pair<host::identity::ClientModel, std::string> get_client_and_user_id_from_http_headers(
      const handler::ExposedDefaultHeaders& headers) const;

 private:
  const host::identity::ClientAwareService& client_aware_service_;
  const host::identity::VerifyTokenService& token_service_;
};

}  // namespace vesk::common::helper
