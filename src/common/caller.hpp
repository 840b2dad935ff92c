#pragma once
// Who one request acts for. A Caller is made once per request from its
// headers by the plugin's CallerResolver and handed to route functions,
// credential sources and integration operations; it finds out who the caller
// is on first ask and keeps the answer, so the client row is read and the
// token checked once per request, and only when an operation needs them.
//
//   master key   one of VESK_WHITELISTED_KEYS: the platform itself, no client
//                and no user
//   user         the client owning "X-Api-Key" and the user named by the
//                bearer token of "Authorization"

#include "handler/header.hpp"
#include "host/identity/models.hpp"
#include "host/runtime/permit.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::host::identity {
class ClientAwareService;
class VerifyTokenService;
}  // namespace vesk::host::identity

namespace vesk::common {

class CallerResolver;

// A user whose token a check verified: its client, its id, and whose share
// the request's bytes count against from then on (its key's, its part of it).
struct VerifiedUser {
  host::identity::ClientModel client;
  std::string user_id;
  host::runtime::MemoryOwner memory_owner;
};

class Caller {
 public:
  // `resolver` may be null for plugins that keep no accounts: asking such a
  // caller for its client is a programming error (std::logic_error).
  Caller(const CallerResolver* resolver, handler::ExposedDefaultHeaders headers)
      : resolver_(resolver), headers_(std::move(headers)) {}

  [[nodiscard]] const handler::ExposedDefaultHeaders& headers() const noexcept { return headers_; }
  // "x-vesk-integration": the stored integration the caller picks; none for
  // the selected (or latest) one.
  [[nodiscard]] const std::optional<std::string>& integration() const noexcept { return headers_.x_vesk_integration; }

  // Whether "X-Api-Key" is a master key (exact match, settings read on the
  // first ask).
  [[nodiscard]] bool is_master_key() const;
  // The client and user, resolved on the first ask with
  // CallerResolver::resolve_user's errors (a master key is no client).
  [[nodiscard]] const host::identity::ClientModel& client() const { return user().client; }
  [[nodiscard]] const std::string& user_id() const { return user().user_id; }

 private:
  // Resolved on the first ask, which tells the request's verified owner
  // (ExposedDefaultHeaders::verified_owner) whom it verified.
  [[nodiscard]] const VerifiedUser& user() const;

  const CallerResolver* resolver_;
  handler::ExposedDefaultHeaders headers_;
  // A Caller lives for one request on one thread.
  mutable std::optional<bool> master_key_;
  mutable std::optional<VerifiedUser> user_;
};

class CallerResolver {
 public:
  // Keeps references: both services must outlive the resolver.
  CallerResolver(const host::identity::ClientAwareService& clients, const host::identity::VerifyTokenService& tokens)
      : clients_(&clients), tokens_(&tokens) {}

  // The caller of one request; nothing is looked up yet.
  [[nodiscard]] Caller caller(const handler::ExposedDefaultHeaders& headers) const { return Caller(this, headers); }

  // The client, the user id and whose share the request's bytes count
  // against now that the user is verified (the user's part of its key's);
  // it changes no context. InvalidClientException "Not a valid client
  // (are you using a master key?)" when the key belongs to no client (checked
  // first, so a master key gets it too); UnauthorizedException when
  // "Authorization" is missing or does not start with "Bearer "
  // (case-sensitive); the token service's own errors for a token it refuses.
  // The token is the rest of the header, untrimmed. Reads the client row once.
  [[nodiscard]] VerifiedUser resolve_user(const handler::ExposedDefaultHeaders& headers) const;

 private:
  const host::identity::ClientAwareService* clients_;
  const host::identity::VerifyTokenService* tokens_;
};

// For routes that act only for a client's user: UnauthorizedException telling
// a master-key caller to use a client key.
void refuse_master_key(const Caller& caller);

}  // namespace vesk::common
