#include "common/helper/header.hpp"

#include "handler/header.hpp"
#include "host/errors.hpp"
#include "host/identity/client_service.hpp"
#include "host/identity/token_service.hpp"

namespace vesk::common::helper {

std::pair<host::identity::ClientModel, std::string> HeaderHelper::get_client_and_user_id_from_http_headers(
    const handler::ExposedDefaultHeaders& headers) const {
  const std::string& api_key = headers.x_api_key;
  auto client = client_aware_service_.get_client_by_api_key(api_key);
  if (!client) throw host::InvalidClientException("Not a valid client (are you using a master key?)");
  if (!headers.authorization || !headers.authorization->starts_with(BEARER_TOKEN_PREFIX)) {
    throw host::UnauthorizedException();
  }
  const std::string_view token = std::string_view(*headers.authorization).substr(BEARER_TOKEN_PREFIX.size());
  std::string user_id = token_service_.verify_token_and_get_user_id(api_key, token);
  return {std::move(*client), std::move(user_id)};
}

}  // namespace vesk::common::helper
