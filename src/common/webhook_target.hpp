#pragma once
// Where a caller-supplied webhook may point. Only absolute http(s) URLs, and
// (unless the deployment allows it) never an address inside the server's own
// networks: loopback, private, link-local, unspecified, multicast or reserved,
// including IPv4 addresses wrapped in IPv6 forms.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common {

// Textual IP addresses ("10.0.0.1", "::1") that a host name resolves to.
// Throws WebhookResolveError when the name cannot be resolved.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;

class WebhookResolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operating system's resolver (getaddrinfo).
[[nodiscard]] std::vector<std::string> resolve_host(const std::string& host);

// True for an address text that lies in a network the server must not be
// made to call; an address text that is not an IP address counts as refused.
[[nodiscard]] bool is_internal_address(std::string_view address);

// An absolute http or https URL with a host: what the server may send a
// browser or a webhook to.
[[nodiscard]] bool is_absolute_http_url(std::string_view url);

// The verdict on a webhook URL.
struct WebhookTarget {
  // Why the URL may not receive a webhook; nothing when it may.
  std::optional<std::string> refusal;
  // The vetted addresses of a host name, in the resolver's order. The
  // connection must go to one of them: a second lookup may answer otherwise.
  // Empty for an IP-address host and when private targets are allowed.
  std::vector<std::string> addresses;
};

// With `allow_private` only the URL's form is checked. A host name is resolved
// once and refused when any of its addresses is internal; a failed resolution
// throws WebhookResolveError (it may succeed on a later attempt).
[[nodiscard]] WebhookTarget check_webhook_target(std::string_view url, bool allow_private,
                                                 const HostResolver& resolver = resolve_host);

// check_webhook_target(...).refusal
[[nodiscard]] std::optional<std::string> refuse_webhook_target(std::string_view url, bool allow_private,
                                                               const HostResolver& resolver = resolve_host);

// `url` without user information and query, for log lines: both often carry
// credentials. A text that is not a URL reads "(malformed URL)".
[[nodiscard]] std::string loggable_url(std::string_view url);

}  // namespace vesk::common
