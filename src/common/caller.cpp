#include "common/caller.hpp"

#include "caller_key/http_headers.hpp"
#include "handler/api_key/api_key.hpp"
#include "host/errors.hpp"
#include "host/identity/client_service.hpp"
#include "host/identity/token_service.hpp"
#include "host/runtime/memory_budget.hpp"

#include <stdexcept>

namespace vesk::common {

bool Caller::is_master_key() const {
  if (!master_key_) master_key_ = handler::ApiKeyAuthenticationSchema::is_master_key(headers_.x_api_key);
  return *master_key_;
}

const std::pair<host::identity::ClientModel, std::string>& Caller::user() const {
  if (!user_) {
    if (resolver_ == nullptr) throw std::logic_error("this plugin resolves no callers");
    user_ = resolver_->resolve_user(headers_);
  }
  return *user_;
}

std::pair<host::identity::ClientModel, std::string> CallerResolver::resolve_user(
    const handler::ExposedDefaultHeaders& headers) const {
  // The serving side's key check has usually read the client row already.
  const bool checked = headers.verified_client && headers.verified_client->api_key == headers.x_api_key;
  auto client = checked ? std::optional(headers.verified_client->client) : clients_->get_client_by_api_key(headers.x_api_key);
  if (!client) throw host::InvalidClientException("Not a valid client (are you using a master key?)");
  const auto token = headers.authorization ? caller_key::bearer_token(*headers.authorization) : std::nullopt;
  if (!token) throw host::UnauthorizedException();
  std::string user_id = tokens_->verify_client_token(*client, *token);
  // Verified: the work's bytes count against this user's part of its key's share from now on.
  host::runtime::count_memory_under_key(headers.x_api_key, user_id);
  return {std::move(*client), std::move(user_id)};
}

void refuse_master_key(const Caller& caller) {
  // A master key acts for no client and no user, so it has nothing stored.
  if (caller.is_master_key()) {
    throw host::UnauthorizedException(
        "Master key not allowed for this module. Please use a valid client key.It usually starts with `" +
        std::string(host::identity::kClientKeyPrefix) + "`.");
  }
}

}  // namespace vesk::common
