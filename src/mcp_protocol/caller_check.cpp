#include "mcp_protocol/caller_check.hpp"

#include "web/request.hpp"

namespace vesk::mcp_protocol {

const CheckedCaller* carried_check(const web::Request* request) noexcept {
  return request != nullptr ? std::any_cast<CheckedCaller>(&request->verified) : nullptr;
}

}  // namespace vesk::mcp_protocol
