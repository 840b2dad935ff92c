#pragma once
// The request context a tool function receives: the HTTP request underneath
// the MCP call, the access token of the request, and a state store that lives
// as long as the MCP request.

#include "mcp_protocol/access_token.hpp"

#include <any>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::web {
struct Request;
}

namespace vesk::mcp_protocol {

// Asked for the HTTP request of a call that has none (a call made in process).
class NoHttpRequestError : public std::logic_error {
 public:
  NoHttpRequestError() : std::logic_error("No HTTP request is associated with this MCP call") {}
};

class Context {
 public:
  Context(web::Request* request, std::shared_ptr<AccessToken> access_token)
      : request_(request), access_token_(std::move(access_token)) {}

  // The HTTP request, or nullptr.
  [[nodiscard]] web::Request* request() const noexcept { return request_; }
  // The HTTP request; throws NoHttpRequestError when there is none.
  [[nodiscard]] web::Request& http_request() const;
  // The access token the server's authentication provider gave, or nullptr.
  [[nodiscard]] const std::shared_ptr<AccessToken>& access_token() const noexcept { return access_token_; }

  // Throws std::out_of_range for a key never set.
  [[nodiscard]] const std::any& state(std::string_view key) const;
  [[nodiscard]] const std::any* find_state(std::string_view key) const noexcept;
  void set_state(std::string key, std::any value);

 private:
  web::Request* request_;
  std::shared_ptr<AccessToken> access_token_;
  std::map<std::string, std::any, std::less<>> state_;
};

}  // namespace vesk::mcp_protocol
