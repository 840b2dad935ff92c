#include "utils/request.hpp"

#include "utils/percent_encoding.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace vesk::utils {
namespace {

// Schemes whose last path segment may carry ";" parameters, and schemes that
// are written with "//" even when the network location is empty.
constexpr std::array<std::string_view, 16> kSchemesWithParams = {
    "",    "ftp",  "hdl",  "prospero", "http", "imap", "https", "shttp",
    "rtsp", "rtsps", "rtspu", "sip", "sips", "mms", "sftp", "tel"};
constexpr std::array<std::string_view, 27> kSchemesWithNetloc = {
    "",     "ftp",  "http",  "gopher", "nntp",  "telnet", "imap", "wais",    "file",
    "mms",  "https", "shttp", "snews", "prospero", "rtsp", "rtsps", "rtspu", "rsync",
    "svn",  "svn+ssh", "sftp", "nfs",  "git",   "git+ssh", "ws",  "wss",   "itms-services"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

struct UrlParts {
  std::string scheme;
  std::string netloc;
  std::string path;
  std::string params;
  std::string query;
  std::string fragment;
};

std::string clean(std::string_view url) {
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20) ++start;
  std::string out;
  out.reserve(url.size() - start);
  for (char c : url.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

UrlParts split(std::string_view raw) {
  const std::string cleaned = clean(raw);
  std::string_view rest = cleaned;
  UrlParts parts;

  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    const std::string_view candidate = rest.substr(0, colon);
    const bool valid = std::all_of(candidate.begin(), candidate.end(), [](char c) {
      return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    });
    if (valid) {
      for (char c : candidate) parts.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      rest.remove_prefix(colon + 1);
    }
  }

  if (rest.substr(0, 2) == "//") {
    const auto end = rest.find_first_of("/?#", 2);
    const std::size_t stop = end == std::string_view::npos ? rest.size() : end;
    parts.netloc = std::string(rest.substr(2, stop - 2));
    rest.remove_prefix(stop);
    const bool open = parts.netloc.find('[') != std::string::npos;
    const bool close = parts.netloc.find(']') != std::string::npos;
    if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
  }

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (contains(kSchemesWithParams, parts.scheme) && rest.find(';') != std::string_view::npos) {
    const auto last_slash = rest.rfind('/');
    const auto semicolon = last_slash == std::string_view::npos ? rest.find(';') : rest.find(';', last_slash);
    if (semicolon != std::string_view::npos) {
      parts.params = std::string(rest.substr(semicolon + 1));
      rest = rest.substr(0, semicolon);
    }
  }
  parts.path = std::string(rest);
  return parts;
}

std::string join(const UrlParts& parts, const std::string& query) {
  std::string path = parts.path;
  if (!parts.params.empty()) path += ";" + parts.params;
  std::string out;
  const bool netloc_form = !parts.netloc.empty() || (!parts.scheme.empty() && contains(kSchemesWithNetloc, parts.scheme) &&
                                                     path.substr(0, 2) != "//");
  if (netloc_form) {
    if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
    path = "//" + parts.netloc + path;
  }
  if (!parts.scheme.empty()) out = parts.scheme + ":";
  out += path;
  if (!query.empty()) out += "?" + query;
  if (!parts.fragment.empty()) out += "#" + parts.fragment;
  return out;
}

}  // namespace

std::string append_query_param(std::string_view url, std::string_view key, std::string_view value) {
  const UrlParts parts = split(url);
  // The caller's own parameters go back exactly as written (bare names, empty
  // values, repeats, their encoding): only `key` is the server's to set, once.
  const std::string setting = form_encode_component(key) + "=" + form_encode_component(value);
  std::string query;
  bool set = false;
  std::size_t start = 0;
  while (start <= parts.query.size()) {
    const auto amp = parts.query.find('&', start);
    const std::size_t stop = amp == std::string::npos ? parts.query.size() : amp;
    const std::string_view piece = std::string_view(parts.query).substr(start, stop - start);
    start = stop + 1;
    if (piece.empty()) continue;
    const bool is_key = percent_decode(piece.substr(0, piece.find('=')), true) == key;
    if (is_key && set) continue;
    if (!query.empty()) query.push_back('&');
    if (is_key) {
      query += setting;
      set = true;
    } else {
      query += piece;
    }
  }
  if (!set) {
    if (!query.empty()) query.push_back('&');
    query += setting;
  }
  return join(parts, query);
}

}  // namespace vesk::utils
