#include "sql/services/url_split.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace vesk::sql::services {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Leading C0 controls and blanks go; tab, CR and LF go wherever they stand.
std::string clean(std::string_view url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::string out;
  out.reserve(url.size() - start);
  for (const char c : url.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

bool is_ipv6(const std::string& text) {
  in6_addr address{};
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

void split_netloc(SplitUrl& out) {
  const std::string& netloc = out.netloc;
  const bool open = netloc.find('[') != std::string::npos;
  const bool close = netloc.find(']') != std::string::npos;
  if (open != close) throw UrlSplitError("Invalid IPv6 URL");
  if (open) {
    const std::string after_open = netloc.substr(netloc.find('[') + 1);
    if (!is_ipv6(after_open.substr(0, after_open.find(']')))) throw UrlSplitError("Invalid IPv6 URL");
  }

  std::string host_part = netloc;
  if (const auto at = netloc.rfind('@'); at != std::string::npos) {
    const std::string userinfo = netloc.substr(0, at);
    host_part = netloc.substr(at + 1);
    if (const auto colon = userinfo.find(':'); colon != std::string::npos) {
      out.username = userinfo.substr(0, colon);
      out.password = userinfo.substr(colon + 1);
    } else {
      out.username = userinfo;
    }
  }

  std::string host;
  std::string port;
  if (const auto open_at = host_part.find('['); open_at != std::string::npos) {
    const std::string bracketed = host_part.substr(open_at + 1);
    const auto close_at = bracketed.find(']');
    host = bracketed.substr(0, close_at);
    if (close_at != std::string::npos) {
      const std::string rest = bracketed.substr(close_at + 1);
      if (const auto colon = rest.find(':'); colon != std::string::npos) port = rest.substr(colon + 1);
    }
  } else if (const auto colon = host_part.find(':'); colon != std::string::npos) {
    host = host_part.substr(0, colon);
    port = host_part.substr(colon + 1);
  } else {
    host = host_part;
  }
  if (!host.empty()) out.hostname = lower(std::move(host));
  if (!port.empty()) out.port = std::move(port);
}

}  // namespace

SplitUrl split_url(std::string_view raw) {
  SplitUrl out;
  std::string rest = clean(raw);

  if (const auto colon = rest.find(':');
      colon != std::string::npos && colon > 0 && is_ascii_letter(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    out.scheme = lower(rest.substr(0, colon));
    rest.erase(0, colon + 1);
  }

  if (rest.rfind("//", 0) == 0) {
    const auto end = rest.find_first_of("/?#", 2);
    out.has_netloc = true;
    out.netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
  }

  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    out.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  if (const auto question = rest.find('?'); question != std::string::npos) {
    out.query = rest.substr(question + 1);
    rest.erase(question);
  }
  out.path = std::move(rest);

  if (out.has_netloc) split_netloc(out);
  return out;
}

std::optional<std::int64_t> read_port(const SplitUrl& url) {
  if (!url.port) return std::nullopt;
  const std::string& text = *url.port;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw UrlSplitError("Port could not be cast to integer value");
    value = value * 10 + (c - '0');
    if (value > 65535) throw UrlSplitError("Port out of range 0-65535");
  }
  return value;
}

}  // namespace vesk::sql::services
