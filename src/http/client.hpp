#pragma once
// The one way the program talks to outside services. Service clients receive a
// Client in their constructor, so tests can hand in one aimed at loopback fakes.

#include "http/request.hpp"
#include "http/response.hpp"

#include <cstddef>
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

// VESK_MAX_RESPONSE_BYTES (default 64 MiB): the most one outside answer may
// hold once decoded, for calls that name no limit of their own.
inline constexpr std::size_t kDefaultMaxResponseBytes = 64U << 20U;
inline constexpr std::string_view kMaxResponseBytesSetting = "VESK_MAX_RESPONSE_BYTES";

// The production client, configured from settings (VESK_UPSTREAM_REMAP,
// VESK_USER_AGENT, VESK_MAX_RESPONSE_BYTES). Throws std::invalid_argument
// naming the setting when a value is malformed.
[[nodiscard]] std::shared_ptr<Client> make_http_client(const host::ConfigService& config);

}  // namespace vesk::http
