#include "mcp_protocol/origin_policy.hpp"

#include <algorithm>
#include <cctype>

namespace vesk::mcp_protocol {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Parts {
  std::string scheme;
  std::string host;  // lower-cased; an IPv6 literal keeps its brackets
  std::string port;  // digits, empty for the scheme's default
};

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// scheme "://" host [":" port], then optionally a path, query or fragment that
// is ignored. Hand-written and strict on purpose: a general URL parser that is
// lenient about odd hosts ("127.0.0.1.evil.example") must not decide what
// counts as loopback.
std::optional<Parts> split(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Parts parts{lower(url.substr(0, sep)), "", ""};
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host;
  std::string_view after;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    after = rest.substr(close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return std::nullopt;
    }
  } else {
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    for (char c : host) {
      if (!is_host_char(c)) return std::nullopt;  // '@' (user info) included
    }
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (!after.empty()) {
    if (after.front() != ':' || after.size() == 1 || after.size() > 6) return std::nullopt;
    for (char c : after.substr(1)) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
    }
    parts.port = std::string(after.substr(1));
  }
  parts.host = lower(host);
  if ((parts.scheme == "http" && parts.port == "80") || (parts.scheme == "https" && parts.port == "443")) {
    parts.port.clear();
  }
  return parts;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8, written as a plain dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

std::optional<std::string> normalized_origin(std::string_view url) {
  const auto parts = split(url);
  if (!parts) return std::nullopt;
  return parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port);
}

OriginPolicy::OriginPolicy(const std::vector<std::string>& allowed_urls, bool allow_loopback)
    : allow_loopback_(allow_loopback) {
  for (const auto& url : allowed_urls) {
    if (auto origin = normalized_origin(url)) allowed_.push_back(std::move(*origin));
  }
}

bool OriginPolicy::allows(std::string_view origin) const {
  const auto parts = split(origin);
  if (!parts) return false;
  if (allow_loopback_ && is_loopback_host(parts->host)) return true;
  const auto normalized = parts->scheme + "://" + parts->host + (parts->port.empty() ? "" : ":" + parts->port);
  return std::find(allowed_.begin(), allowed_.end(), normalized) != allowed_.end();
}

}  // namespace vesk::mcp_protocol
