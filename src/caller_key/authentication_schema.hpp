#pragma once
// The inbound credential check a plugin handler runs before every route that is not
// marked public, and the MCP sign-in runs on the platform credentials it vouches for.

#include "caller_key/http_headers.hpp"
#include "host/identity/models.hpp"
#include "host/runtime/memory_budget.hpp"

#include <memory>
#include <string>

namespace vesk::caller_key {

// A client key the serving side has already checked for this request, with the client
// row the check read: handed on with the headers so the caller is not looked up again.
struct VerifiedClient {
  std::string api_key;
  host::identity::ClientModel client;
};

// What an accepted check found.
struct AuthenticatedKey {
  bool master_key = false;
  // The client owning the key, when the check looked one up (null for a master key).
  std::shared_ptr<const VerifiedClient> client;
  // Whose share the caller's work counts against from here on: its key's
  // alone, since no user token has been checked yet. Applied by whoever ran
  // the check, in a scope of its own; the check changes no context.
  host::runtime::MemoryOwner memory_owner;
};

class AuthenticationSchema {
 public:
  virtual ~AuthenticationSchema() = default;

  // Whether the caller is authenticated. With `only_whitelisted`, only the server's master
  // keys count.
  [[nodiscard]] virtual bool is_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) const = 0;
  // What the check found when is_authenticated accepts the caller; throws
  // host::UnauthorizedException otherwise.
  virtual AuthenticatedKey verify_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) const = 0;
  // The same check on headers borrowed where they arrived, for a serving side that
  // checks every request; this one builds HttpHeaders from them.
  virtual AuthenticatedKey verify_request_headers(HeaderSpan headers, bool only_whitelisted = false) const {
    return verify_authenticated(HttpHeaders(HeaderPairs(headers.begin(), headers.end())), only_whitelisted);
  }
};

}  // namespace vesk::caller_key
