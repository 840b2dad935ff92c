#include "host/store/postgres_url.hpp"

#include "host/store/sql_value.hpp"
#include "utils/hex_digit.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace vesk::host::store {
namespace {

constexpr std::string_view kSetting = "VESK_DATABASE_URL";
constexpr std::string_view kEncodingHint = " (write special characters of the user name and password as %XX)";

[[noreturn]] void refuse(std::string_view what) {
  throw DatabaseError(std::string(kSetting) + ": " + std::string(what));
}

// `part` names the piece in the message when its %XX escapes are broken.
std::string percent_decode(std::string_view text, std::string_view part) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 2 < text.size() ? utils::hex_digit_value(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? utils::hex_digit_value(text[i + 2]) : -1;
    if (high < 0 || low < 0) {
      refuse("the " + std::string(part) + " has a '%' that is not followed by two hex digits (write '%' itself as %25)");
    }
    const char decoded = static_cast<char>(high * 16 + low);
    if (decoded == '\0') refuse("the " + std::string(part) + " holds %00, which PostgreSQL cannot take");
    out += decoded;
    i += 2;
  }
  return out;
}

// Everything but RFC 3986's unreserved characters as %XX: the result holds no
// blank, quote or '=' of its own.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

struct HostPort {
  std::string host;
  std::string port;
};

HostPort parse_host_port(std::string_view text, bool several) {
  const std::string which = several ? "a host of the host list" : "the host";
  HostPort out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) refuse(which + " opens an IPv6 address with '[' but never closes it");
    out.host = std::string(text.substr(1, close - 1));
    const auto rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') refuse(which + " has text after its IPv6 address" + std::string(kEncodingHint));
    if (!rest.empty()) port = rest.substr(1);
    if (out.host.empty()) refuse(which + " has an empty IPv6 address");
  } else {
    const auto colon = text.find(':');
    out.host = percent_decode(text.substr(0, colon), several ? "host list" : "host");
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
    if (colon != std::string_view::npos && port.empty()) {
      refuse("the port after ':' is empty (leave out the ':' for the default port 5432)");
    }
  }
  if (!port.empty()) {
    const bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
                          return c >= '0' && c <= '9';
                        });
    if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
      refuse("the port must be a number from 1 to 65535" + std::string(kEncodingHint));
    }
    out.port = std::string(port);
  }
  return out;
}

// Checks what libpq itself would refuse before a connection is tried: unknown
// keywords above all. libpq's messages name the keyword, never its value.
void check_with_libpq(const std::string& connect_string) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(connect_string.c_str(), &error);
  if (options != nullptr) {
    PQconninfoFree(options);
    return;
  }
  std::string message = error != nullptr ? error : "out of memory";
  if (error != nullptr) PQfreemem(error);
  while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) message.pop_back();
  refuse("a query keyword is not a PostgreSQL connection setting: " + message);
}

}  // namespace

PostgresTarget parse_postgres_url(std::string_view url) {
  std::optional<std::string_view> after_scheme;
  for (const std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (starts_with_ignoring_case(url, scheme)) {
      after_scheme = url.substr(scheme.size());
      break;
    }
  }
  if (!after_scheme) {
    refuse("the scheme must be postgresql:// or postgres:// (leave the setting unset for the embedded store)");
  }
  const std::string_view rest = *after_scheme;
  if (rest.find('#') != std::string_view::npos) {
    refuse("'#' is not allowed" + std::string(kEncodingHint) + "; '#' is %23");
  }
  // Insertion order of the URL is kept; a query keyword replaces the same
  // keyword taken from the URL's other parts.
  std::vector<std::pair<std::string, std::string>> keywords;
  const auto set = [&](const std::string& keyword, std::string value) {
    const auto at = std::find_if(keywords.begin(), keywords.end(), [&](const auto& k) { return k.first == keyword; });
    if (at != keywords.end()) {
      at->second = std::move(value);
    } else {
      keywords.emplace_back(keyword, std::move(value));
    }
  };

  const auto query_at = rest.find('?');
  const std::string_view query = query_at == std::string_view::npos ? std::string_view{} : rest.substr(query_at + 1);
  const std::string_view before_query = rest.substr(0, query_at);
  const auto path_at = before_query.find('/');
  std::string_view authority = before_query.substr(0, path_at);
  const std::string_view path = path_at == std::string_view::npos ? std::string_view{} : before_query.substr(path_at + 1);

  const auto at_sign = authority.rfind('@');
  if (at_sign != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at_sign);
    authority = authority.substr(at_sign + 1);
    const auto colon = userinfo.find(':');
    const std::string user = percent_decode(userinfo.substr(0, colon), "user name");
    if (!user.empty()) set("user", user);
    if (colon != std::string_view::npos) {
      const std::string password = percent_decode(userinfo.substr(colon + 1), "password");
      if (!password.empty()) set("password", password);
    }
  }

  std::string hosts;
  std::string ports;
  bool any_port = false;
  std::string description;
  if (!authority.empty()) {
    const auto list = split(authority, ',');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].empty()) refuse("the host list has an empty entry");
      const HostPort hp = parse_host_port(list[i], list.size() > 1);
      if (i > 0) {
        hosts += ',';
        ports += ',';
        description += ',';
      }
      hosts += hp.host;
      ports += hp.port;
      any_port = any_port || !hp.port.empty();
      description += hp.host.empty() ? "local socket" : hp.host;
      if (!hp.port.empty()) description += ":" + hp.port;
    }
    if (!hosts.empty() && hosts.find_first_not_of(',') != std::string::npos) set("host", hosts);
    if (any_port) set("port", ports);
  }
  if (description.empty()) description = "local socket";

  if (path.find('/') != std::string_view::npos) refuse("the database name must not hold '/'" + std::string(kEncodingHint));
  const std::string database = percent_decode(path, "database name");
  if (!database.empty()) set("dbname", database);
  description += "/" + (database.empty() ? std::string("(user's database)") : database);

  if (!query.empty()) {
    for (const std::string_view pair : split(query, '&')) {
      if (pair.empty()) continue;
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos || equals == 0) {
        refuse("every query parameter must be keyword=value (one is not)");
      }
      std::string keyword = percent_decode(pair.substr(0, equals), "query keyword");
      std::string value = percent_decode(pair.substr(equals + 1), "query value of " + keyword);
      if (keyword == "ssl") {
        if (value != "true") refuse("the query parameter ssl may only be true (use sslmode for other choices)");
        keyword = "sslmode";
        value = "require";
      }
      set(keyword, std::move(value));
    }
  }

  // Every setting as an encoded query parameter of an empty URL. SOCI splits
  // its connection text at blanks and re-joins the pieces before libpq sees
  // it, which breaks quoted keyword=value text (and appends "=" to a URL
  // without one); this form has no blank and at least one "=", so it passes
  // through unchanged.
  PostgresTarget target;
  target.connect_string = "postgresql://?fallback_application_name=vesk-connectors";
  for (const auto& [keyword, value] : keywords) {
    target.connect_string += "&" + percent_encode(keyword) + "=" + percent_encode(value);
  }
  check_with_libpq(target.connect_string);
  target.description = std::move(description);
  return target;
}

}  // namespace vesk::host::store
