#include "common/caller.hpp"

#include "caller_key/http_headers.hpp"
#include "handler/api_key/api_key.hpp"
#include "host/errors.hpp"
#include "host/identity/client_service.hpp"
#include "host/identity/token_service.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_owner.hpp"

#include <stdexcept>

namespace vesk::common {

bool Caller::is_master_key() const {
  if (!master_key_) master_key_ = handler::ApiKeyAuthenticationSchema::is_master_key(headers_.x_api_key);
  return *master_key_;
}

const VerifiedUser& Caller::user() const {
  if (!user_) {
    if (resolver_ == nullptr) throw std::logic_error("this plugin resolves no callers");
    user_ = resolver_->resolve_user(headers_);
    // The request's answer is held against the user from now on; the check
    // changes no context where it stands.
    if (headers_.verified_owner) headers_.verified_owner->verified(user_->memory_owner);
  }
  return *user_;
}

VerifiedUser CallerResolver::resolve_user(const handler::ExposedDefaultHeaders& headers) const {
  // The serving side's key check has usually read the client row already.
  const bool checked = headers.verified_client && headers.verified_client->api_key == headers.x_api_key;
  auto client = checked ? std::optional(headers.verified_client->client) : clients_->get_client_by_api_key(headers.x_api_key);
  if (!client) throw host::InvalidClientException("Not a valid client (are you using a master key?)");
  const auto token = headers.authorization ? caller_key::bearer_token(*headers.authorization) : std::nullopt;
  if (!token) throw host::UnauthorizedException();
  std::string user_id = tokens_->verify_client_token(*client, *token);
  // Verified: this user's part of its key's share is whose the request's bytes are.
  const host::runtime::MemoryOwner owner = host::runtime::MemoryBudget::owner_of(headers.x_api_key, user_id);
  return {std::move(*client), std::move(user_id), owner};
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
