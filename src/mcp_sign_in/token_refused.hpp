#pragma once
// A token check that refuses with a reason the caller may read (the reason
// names no token and no address). The OAuth proxy answers it with 401 and the
// reason; any other failure of a check stays a server fault.

#include <stdexcept>

namespace vesk::mcp_sign_in {

class TokenRefusedError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace vesk::mcp_sign_in
