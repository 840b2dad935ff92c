#include "sql/services/url_service.hpp"

#include "http/url.hpp"
#include "json/float_text.hpp"
#include "sql/services/url_split.hpp"

#include <utility>

namespace vesk::sql::services {
namespace {

// Values of the extra settings as text, the way the configuration's own
// language spells them (booleans "True"/"False", null "None").
std::string setting_text(const json::Value& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return std::string(value.get_string());
    case boost::json::kind::int64:
      return std::to_string(value.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(value.get_uint64());
    case boost::json::kind::double_:
      return json::python_float(value.get_double());
    case boost::json::kind::bool_:
      return value.get_bool() ? "True" : "False";
    case boost::json::kind::null:
      return "None";
    default:
      return json::dump(value);
  }
}

std::string extra_config_query(const std::optional<json::Object>& extra) {
  if (!extra || extra->empty()) return {};
  http::Params pairs;
  pairs.reserve(extra->size());
  for (const auto& entry : *extra) pairs.emplace_back(std::string(entry.key()), setting_text(entry.value()));
  return http::form_encode(pairs);
}

std::string text_or_none(const std::optional<std::string>& value) { return value ? *value : "None"; }

std::string port_or_none(const std::optional<std::int64_t>& value) {
  return value ? std::to_string(*value) : "None";
}

}  // namespace

std::string SqlUrlService::encode_credentials(const std::optional<std::string>& credential) {
  if (!credential || credential->empty()) return {};
  return http::percent_encode(*credential);
}

std::string SqlUrlService::encode_url_credentials(std::string_view url) {
  SplitUrl parts;
  std::optional<std::int64_t> port;
  try {
    parts = split_url(url);
    port = read_port(parts);
  } catch (const UrlSplitError&) {
    return std::string(url);
  }
  const bool has_user = parts.username && !parts.username->empty();
  const bool has_password = parts.password && !parts.password->empty();
  if (!has_user && !has_password) return std::string(url);

  std::string netloc = has_user ? encode_credentials(percent_decode(*parts.username)) : std::string();
  netloc += ':';
  if (has_password) netloc += encode_credentials(percent_decode(*parts.password));
  netloc += '@';
  if (parts.hostname) {
    // An IPv6 literal needs its brackets back, or its colons would read as a port.
    const bool ipv6 = parts.hostname->find(':') != std::string::npos;
    netloc += ipv6 ? "[" + *parts.hostname + "]" : *parts.hostname;
  }
  if (port && *port != 0) netloc += ":" + std::to_string(*port);

  std::string out;
  if (!parts.scheme.empty()) out = parts.scheme + ":";
  out += "//" + netloc + parts.path;
  if (!parts.query.empty()) out += "?" + parts.query;
  if (!parts.fragment.empty()) out += "#" + parts.fragment;
  return out;
}

std::string SqlUrlService::build_url_from_config(const requests::SqlConfig& configuration) {
  if (configuration.has_url()) return encode_url_credentials(*configuration.url);
  std::string out = configuration.driver.value_or("") + "://" + encode_credentials(configuration.username) + ":" +
                    encode_credentials(configuration.password) + "@" + configuration.host.value_or("") + ":" +
                    port_or_none(configuration.port) + "/" + configuration.database.value_or("");
  if (const std::string query = extra_config_query(configuration.extra_config); !query.empty()) out += "?" + query;
  return out;
}

std::string SqlUrlService::build_safe_url(std::string_view url) { return encode_url_credentials(url); }

UrlHashParts SqlUrlService::parse_url_for_hash(std::string_view url) {
  try {
    SplitUrl parts = split_url(url);
    UrlHashParts out;
    out.port = read_port(parts);
    out.driver = parts.scheme;
    out.host = parts.hostname;
    if (parts.username && !parts.username->empty()) out.username = percent_decode(*parts.username);
    const auto first = parts.path.find_first_not_of('/');
    out.database = first == std::string::npos ? std::string() : parts.path.substr(first);
    return out;
  } catch (const UrlSplitError&) {
    return {};
  }
}

std::string SqlUrlService::build_configuration_hash(const requests::SqlConfig& configuration) {
  if (configuration.identifier && !configuration.identifier->empty()) return *configuration.identifier;
  UrlHashParts parts;
  if (configuration.has_url()) {
    parts = parse_url_for_hash(*configuration.url);
  } else {
    parts = {configuration.driver, configuration.host, configuration.port, configuration.username,
             configuration.database};
  }
  return text_or_none(parts.driver) + ":" + text_or_none(parts.host) + ":" + port_or_none(parts.port) + ":" +
         text_or_none(parts.username) + ":" + text_or_none(parts.database);
}

std::string mask_url_password(std::string_view url) {
  constexpr std::string_view kMask = "***";
  SplitUrl parts;
  try {
    parts = split_url(url);
  } catch (const UrlSplitError&) {
    return std::string(kMask);
  }
  std::string netloc = parts.netloc;
  if (parts.password && !parts.password->empty()) {
    const auto at = netloc.rfind('@');
    const auto colon = netloc.find(':');
    netloc = netloc.substr(0, colon + 1) + std::string(kMask) + netloc.substr(at);
  }
  std::string query;
  std::size_t start = 0;
  while (start <= parts.query.size() && !parts.query.empty()) {
    const auto amp = parts.query.find('&', start);
    std::string pair = parts.query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    const std::string name = percent_decode(pair.substr(0, pair.find('=')));
    if (name == "password" || name == "sslpassword") pair = pair.substr(0, pair.find('=')) + "=" + std::string(kMask);
    if (!query.empty()) query += '&';
    query += pair;
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  std::string out;
  if (!parts.scheme.empty()) out = parts.scheme + ":";
  if (parts.has_netloc) out += "//" + netloc;
  out += parts.path;
  if (!query.empty()) out += "?" + query;
  if (!parts.fragment.empty()) out += "#" + parts.fragment;
  return out;
}

}  // namespace vesk::sql::services
