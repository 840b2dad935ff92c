#include "mcp_protocol/context.hpp"

namespace vesk::mcp_protocol {

web::Request& Context::http_request() const {
  if (request_ == nullptr) throw NoHttpRequestError();
  return *request_;
}

const std::any& Context::state(std::string_view key) const {
  const auto it = state_.find(key);
  if (it == state_.end()) throw std::out_of_range("No state under key " + std::string(key));
  return it->second;
}

const std::any* Context::find_state(std::string_view key) const noexcept {
  const auto it = state_.find(key);
  return it == state_.end() ? nullptr : &it->second;
}

void Context::set_state(std::string key, std::any value) { state_.insert_or_assign(std::move(key), std::move(value)); }

}  // namespace vesk::mcp_protocol
