#pragma once
// The one way the program talks to outside services. Service clients receive a
// Client in their constructor, so tests can hand in one aimed at loopback fakes.

#include "http/request.hpp"
#include "http/response.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vesk::host {
class ConfigService;
}

namespace vesk::http {

class Client {
 public:
  virtual ~Client() = default;

  // Sends the request and returns whatever status came back. Throws
  // TimeoutError or TransportError when no answer arrived. Safe to call from
  // many threads at once.
  [[nodiscard]] virtual Response perform(const Request& request) = 0;

  // The address `perform` would really contact for `url` (VESK_UPSTREAM_REMAP),
  // for links handed to something other than this client.
  [[nodiscard]] virtual std::string remap_url(std::string_view url) const { return std::string(url); }
};

// The production client, configured from settings (VESK_UPSTREAM_REMAP,
// VESK_USER_AGENT). Throws std::invalid_argument naming the setting when a
// value is malformed.
[[nodiscard]] std::shared_ptr<Client> make_http_client(const host::ConfigService& config);

}  // namespace vesk::http
