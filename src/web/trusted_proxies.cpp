#include "web/trusted_proxies.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace vesk::web {
namespace {

constexpr std::string_view kListSetting = "VESK_TRUSTED_PROXIES";
constexpr std::string_view kHeaderSetting = "VESK_TRUSTED_PROXY_HEADER";

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Every address in the IPv6 form a dual-stack listener reports: an IPv4
// address as IPv4-mapped (::ffff:a.b.c.d), so a proxy named in either
// spelling is one proxy whichever listener its connection came through.
struct Address {
  std::array<std::uint8_t, 16> bytes{};
  bool written_as_v4 = false;
};

constexpr unsigned kMappedPrefixBits = 96;

bool is_v4_mapped(const std::array<std::uint8_t, 16>& bytes) noexcept {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) && bytes[10] == 0xFF &&
         bytes[11] == 0xFF;
}

std::optional<Address> parse_address(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buffer[46];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Address address;
  if (::inet_pton(AF_INET, buffer, address.bytes.data() + 12) == 1) {
    address.bytes[10] = 0xFF;
    address.bytes[11] = 0xFF;
    address.written_as_v4 = true;
    return address;
  }
  if (::inet_pton(AF_INET6, buffer, address.bytes.data()) == 1) return address;
  return std::nullopt;
}

// A hop as a forwarding header names it: "192.0.2.1", "192.0.2.1:4711",
// "[2001:db8::1]", "[2001:db8::1]:4711" or "2001:db8::1", quoted or not.
std::string_view hop_address(std::string_view hop) {
  hop = trim(hop);
  if (hop.size() >= 2 && hop.front() == '"' && hop.back() == '"') hop = hop.substr(1, hop.size() - 2);
  if (!hop.empty() && hop.front() == '[') {
    const auto close = hop.find(']');
    return close == std::string_view::npos ? std::string_view() : hop.substr(1, close - 1);
  }
  // One colon: an IPv4 address with its port; more: a bare IPv6 address.
  if (const auto colon = hop.find(':'); colon != std::string_view::npos && hop.find(':', colon + 1) == hop.npos) {
    return hop.substr(0, colon);
  }
  return hop;
}

// fn(element) for each comma-separated element of every field named `name`,
// in the order they were appended.
template <class Fn>
void each_element(const Headers& headers, std::string_view name, Fn fn) {
  for (const auto& [field, value] : headers) {
    if (!iequals(field, name)) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      fn(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

// The hops of every "X-Forwarded-For" field.
std::vector<std::string_view> x_forwarded_for_hops(const Headers& headers) {
  std::vector<std::string_view> hops;
  each_element(headers, "X-Forwarded-For", [&hops](std::string_view element) { hops.push_back(hop_address(element)); });
  return hops;
}

// The "for" of each element of every "Forwarded" field; an element without
// one is a hop nobody named.
std::vector<std::string_view> forwarded_hops(const Headers& headers) {
  std::vector<std::string_view> hops;
  each_element(headers, "Forwarded", [&hops](std::string_view element) {
    std::string_view named;
    while (!element.empty()) {
      const auto semicolon = element.find(';');
      const std::string_view pair = trim(element.substr(0, semicolon));
      if (pair.size() > 4 && iequals(pair.substr(0, 4), "for=")) named = hop_address(pair.substr(4));
      if (semicolon == std::string_view::npos) break;
      element.remove_prefix(semicolon + 1);
    }
    hops.push_back(named);
  });
  return hops;
}

}  // namespace

TrustedProxies::TrustedProxies(std::string_view list, std::string_view header) {
  header = trim(header);
  if (header.empty() || iequals(header, "X-Forwarded-For")) {
    header_ = Header::x_forwarded_for;
  } else if (iequals(header, "Forwarded")) {
    header_ = Header::forwarded;
  } else {
    throw std::invalid_argument("setting " + std::string(kHeaderSetting) +
                                " must be X-Forwarded-For or Forwarded, got \"" + std::string(header) + "\"");
  }
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    const auto slash = entry.find('/');
    const auto address = parse_address(entry.substr(0, slash));
    const unsigned most = address && address->written_as_v4 ? 32 : 128;
    unsigned bits = most;
    bool valid = address.has_value();
    if (valid && slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      bits = 0;
      valid = !digits.empty() && digits.size() <= 3;
      for (const char c : digits) {
        valid = valid && c >= '0' && c <= '9';
        bits = bits * 10 + static_cast<unsigned>(c - '0');
      }
      valid = valid && bits <= most;
    }
    if (!valid) {
      throw std::invalid_argument("setting " + std::string(kListSetting) +
                                  " must list IP addresses or ranges (10.0.0.0/8), got \"" + std::string(entry) +
                                  "\"");
    }
    // An IPv4 range is the same range of the mapped block.
    ranges_.push_back({address->bytes, address->written_as_v4 ? bits + kMappedPrefixBits : bits});
  }
}

bool TrustedProxies::trusts(std::string_view text) const noexcept {
  if (ranges_.empty()) return false;
  const auto address = parse_address(text);
  if (!address) return false;
  for (const Range& range : ranges_) {
    const unsigned whole = range.prefix_bits / 8;
    const unsigned rest = range.prefix_bits % 8;
    if (std::memcmp(range.bytes.data(), address->bytes.data(), whole) != 0) continue;
    if (rest != 0) {
      const auto mask = static_cast<std::uint8_t>(0xFFU << (8 - rest));
      if ((range.bytes[whole] & mask) != (address->bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

namespace {

// Writes `value` (at most 999) in decimal at `out`; answers where it ended.
char* put_decimal(unsigned value, char* out) noexcept {
  if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
  if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
  *out++ = static_cast<char>('0' + value % 10);
  return out;
}

// The four parts of an IPv4 address written as dotted decimal, the way a
// socket gives a peer's address, read in place: the listener makes the keys
// below several times for each connection, under the locks every accept
// takes, and the system's parse and print take six times as long. Only the
// spelling inet_pton takes (four parts of 0 to 255, none with a leading
// zero): anything else goes the general way.
std::optional<std::array<std::uint8_t, 4>> dotted_quad(std::string_view text) noexcept {
  std::array<std::uint8_t, 4> parts{};
  std::size_t at = 0;
  for (std::size_t part = 0; part < parts.size(); ++part) {
    if (part > 0) {
      if (at == text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t from = at;
    unsigned value = 0;
    while (at < text.size() && at - from < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - from;
    if (digits == 0 || value > 255 || (digits > 1 && text[from] == '0')) return std::nullopt;
    parts[part] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  return parts;
}

// Writes `parts` as dotted decimal at `out`; answers where it ended.
char* put_ipv4(std::array<std::uint8_t, 4> parts, char* out) noexcept {
  for (std::size_t part = 0; part < parts.size(); ++part) {
    if (part > 0) *out++ = '.';
    out = put_decimal(parts[part], out);
  }
  return out;
}

// An IPv4 address's first `bits` as prefix_key gives them: "10.4.0.0/24",
// or the whole address without its prefix.
std::string v4_key(std::array<std::uint8_t, 4> parts, unsigned bits) {
  const unsigned whole = bits / 8;
  if (whole < parts.size()) {
    parts[whole] &= static_cast<std::uint8_t>(bits % 8 == 0 ? 0 : 0xFFU << (8 - bits % 8));
    std::fill(parts.begin() + whole + 1, parts.end(), std::uint8_t{0});
  }
  char out[sizeof "255.255.255.255/32"];
  char* end = put_ipv4(parts, out);
  if (bits != 32) {
    *end++ = '/';
    end = put_decimal(bits, end);
  }
  return std::string(out, end);
}

// `text` as the network of its first `v4_bits` (an IPv4 address, or an
// IPv4-mapped one) or `v6_bits` (an IPv6 address), in the shape
// address_share_key gives; a whole IPv4 address without its prefix.
std::string prefix_key(std::string_view text, unsigned v4_bits, unsigned v6_bits) {
  if (const auto quad = dotted_quad(text)) return v4_key(*quad, v4_bits);
  const auto address = parse_address(text);
  if (!address) return std::string(text);
  std::array<std::uint8_t, 16> bytes = address->bytes;
  int family = AF_INET6;
  unsigned bits = v6_bits;
  if (is_v4_mapped(bytes)) {
    family = AF_INET;
    bits = v4_bits;
    std::memmove(bytes.data(), bytes.data() + 12, 4);
    std::fill(bytes.begin() + 4, bytes.end(), std::uint8_t{0});
  }
  const unsigned whole = bits / 8;
  if (bits % 8 != 0) bytes[whole] &= static_cast<std::uint8_t>(0xFFU << (8 - bits % 8));
  std::fill(bytes.begin() + whole + (bits % 8 != 0 ? 1 : 0), bytes.end(), std::uint8_t{0});
  char out[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, bytes.data(), out, sizeof out) == nullptr) return std::string(text);
  if (family == AF_INET && bits == 32) return std::string(out);
  return std::string(out) + "/" + std::to_string(bits);
}

}  // namespace

std::string ipv4_text(std::array<std::uint8_t, 4> parts) {
  char out[sizeof "255.255.255.255"];
  return std::string(out, put_ipv4(parts, out));
}

std::string address_share_key(std::string_view text) { return prefix_key(text, 32, 64); }

std::string address_network_key(std::string_view text) { return prefix_key(text, 24, 48); }

std::string TrustedProxies::peer_address(const std::string& peer, const Headers& headers) const {
  if (!trusts(peer)) return peer;
  const std::vector<std::string_view> hops =
      header_ == Header::forwarded ? forwarded_hops(headers) : x_forwarded_for_hops(headers);
  std::string_view client = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    // A hop that is no address ("unknown", a hidden name) ends the walk: the
    // last proxy that named it is the nearest caller known.
    if (!parse_address(*hop)) break;
    client = *hop;
    if (!trusts(client)) break;
  }
  return std::string(client);
}

}  // namespace vesk::web
