#pragma once
// The reverse proxies whose word on a caller's address is believed. Behind a
// proxy every connection comes from the proxy's address, so the limits kept
// per address (sign-ins, the memory share of callers without a verified key,
// connections) would lump every caller together; the proxy names the caller
// in "X-Forwarded-For" (or "Forwarded"). That header is the caller's to
// write too, so it is read only on connections from a proxy named here, and
// only the hops such proxies appended: walking from the right, the first
// address that is not a trusted proxy is the caller.

#include "web/headers.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::web {

class TrustedProxies {
 public:
  enum class Header : std::uint8_t { x_forwarded_for, forwarded };

  // None trusted: every caller is its connection's address.
  TrustedProxies() = default;
  // `list`: addresses and ranges ("10.0.0.7, 10.1.0.0/16, fd00::/8"), the
  // value of VESK_TRUSTED_PROXIES; `header`: "X-Forwarded-For" (or empty) or
  // "Forwarded", that of VESK_TRUSTED_PROXY_HEADER: the one the proxies write.
  // Throws std::invalid_argument naming the setting for what it cannot read.
  TrustedProxies(std::string_view list, std::string_view header);

  [[nodiscard]] bool empty() const noexcept { return ranges_.empty(); }
  // Whether `address` is a trusted proxy; an IPv4 address and its
  // IPv4-mapped IPv6 form (what a dual-stack listener reports) are one.
  [[nodiscard]] bool trusts(std::string_view address) const noexcept;
  // The peer's address: `peer` unless `peer` is a trusted proxy, then the
  // hop its header names as described above.
  [[nodiscard]] std::string peer_address(const std::string& peer, const Headers& headers) const;

 private:
  // In IPv6 form, an IPv4 range as its part of the IPv4-mapped block, so a
  // peer matches whichever way a listener reports it.
  struct Range {
    std::array<std::uint8_t, 16> bytes{};
    unsigned prefix_bits = 0;
  };
  std::vector<Range> ranges_;
  Header header_ = Header::x_forwarded_for;
};

// An IPv4 address in dotted decimal ("10.4.0.1"), as the system prints it.
[[nodiscard]] std::string ipv4_text(std::array<std::uint8_t, 4> parts);

// One text for every spelling of one caller, for the limits kept per
// address: an IPv4 address as dotted decimal, also when written as an
// IPv4-mapped IPv6 address ("::ffff:10.4.0.1"); an IPv6 address as its /64
// ("2001:db8:1:2::/64"), the least one host is given, so one host cannot
// take a share for each address of its network. Text that is no address
// stays as it is.
[[nodiscard]] std::string address_share_key(std::string_view address);

// The network a caller's address is likely one of many in, in the same
// shapes: an IPv4 address by its /24 ("10.4.0.0/24"), an IPv6 one by its /48.
// The listener's room kept for new peers goes to none of a network already
// holding many connections, however many of its addresses hold none.
[[nodiscard]] std::string address_network_key(std::string_view address);

}  // namespace vesk::web
