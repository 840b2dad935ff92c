#include "common/webhook_target.hpp"

#include "host/runtime/blocking.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace vesk::common {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_internal_v4(std::uint32_t a) {
  struct Net {
    std::uint32_t base;
    int bits;
  };
  static constexpr Net kNets[] = {
      {0x00000000, 8},   // "this" network, unspecified
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local, cloud metadata services
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const Net& net : kNets) {
    const std::uint32_t mask = net.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - net.bits);
    if ((a & mask) == net.base) return true;
  }
  return false;
}

std::uint32_t v4_at(const std::array<unsigned char, 16>& b, std::size_t offset) {
  return (std::uint32_t{b[offset]} << 24) | (std::uint32_t{b[offset + 1]} << 16) | (std::uint32_t{b[offset + 2]} << 8) |
         std::uint32_t{b[offset + 3]};
}

bool is_internal_v6(const std::array<unsigned char, 16>& b) {
  const auto zeros = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (b[i] != 0) return false;
    }
    return true;
  };
  if (zeros(0, 16)) return true;                                   // ::
  if (zeros(0, 15) && b[15] == 1) return true;                     // ::1
  if (zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF) return is_internal_v4(v4_at(b, 12));  // ::ffff:a.b.c.d
  if (zeros(0, 12)) return is_internal_v4(v4_at(b, 12));           // ::a.b.c.d (deprecated form)
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && zeros(4, 12)) {
    return is_internal_v4(v4_at(b, 12));                           // 64:ff9b::/96 translation
  }
  if ((b[0] & 0xFE) == 0xFC) return true;                          // fc00::/7 unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;          // fe80::/10 link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;          // fec0::/10 site-local
  if (b[0] == 0xFF) return true;                                   // multicast
  return false;
}

}  // namespace

bool is_internal_address(std::string_view address) {
  const std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return is_internal_v4(v4_at(bytes, 0));
  // A zone index ("fe80::1%eth0") only ever goes with link-local addresses.
  const std::string without_zone = text.substr(0, text.find('%'));
  if (inet_pton(AF_INET6, without_zone.c_str(), bytes.data()) == 1) {
    return without_zone.size() != text.size() || is_internal_v6(bytes);
  }
  return true;
}

std::vector<std::string> resolve_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The resolver may take seconds: a route's fiber waits for it off its carrier.
  const int rc = host::runtime::run_blocking([&] { return getaddrinfo(host.c_str(), nullptr, &hints, &found); });
  if (rc != 0) throw WebhookResolveError("Host name could not be resolved: " + std::string(gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char buffer[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(entry->ai_family, raw, buffer, sizeof buffer) != nullptr) addresses.emplace_back(buffer);
  }
  if (addresses.empty()) throw WebhookResolveError("Host name has no addresses");
  return addresses;
}

bool is_absolute_http_url(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const boost::urls::url_view& view = *parsed;
  return (ascii_iequals(view.scheme(), "http") || ascii_iequals(view.scheme(), "https")) && view.has_authority() &&
         !view.encoded_host().empty();
}

WebhookTarget check_webhook_target(std::string_view url, bool allow_private, const HostResolver& resolver) {
  if (!is_absolute_http_url(url)) return {"Callback URL is not an absolute http or https URL", {}};
  if (allow_private) return {};
  const boost::urls::url_view view = *boost::urls::parse_absolute_uri(url);

  std::string literal;
  switch (view.host_type()) {
    case boost::urls::host_type::ipv4:
      literal = view.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      literal = view.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      break;
    default:
      return {"Callback URL host is not allowed", {}};
  }
  // An address in the URL is what gets contacted; only a name needs pinning.
  std::vector<std::string> addresses = literal.empty() ? resolver(view.host()) : std::vector<std::string>{literal};
  for (const auto& address : addresses) {
    if (is_internal_address(address)) return {"Callback URL points to a private or local address", {}};
  }
  if (!literal.empty()) addresses.clear();
  return {std::nullopt, std::move(addresses)};
}

std::optional<std::string> refuse_webhook_target(std::string_view url, bool allow_private,
                                                 const HostResolver& resolver) {
  return check_webhook_target(url, allow_private, resolver).refusal;
}

std::string loggable_url(std::string_view url) {
  const auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "(malformed URL)";
  boost::urls::url copy(*parsed);
  copy.remove_userinfo();
  copy.remove_query();
  return std::string(copy.buffer());
}

}  // namespace vesk::common
