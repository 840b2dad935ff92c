#pragma once
// The inbound credential check a plugin handler runs before every route that is not
// marked public.

#include "handler/header.hpp"

namespace vesk::handler {

class AuthenticationSchema {
 public:
  virtual ~AuthenticationSchema() = default;

  // Whether the caller is authenticated. With `only_whitelisted`, only the server's master
  // keys count.
  [[nodiscard]] virtual bool is_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) const = 0;
  // Returns when is_authenticated accepts the caller; throws host::UnauthorizedException
  // otherwise.
  virtual void verify_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) const = 0;
};

}  // namespace vesk::handler
