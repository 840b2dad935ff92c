#include "http/upstream_remap.hpp"

#include "host/config_service.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <stdexcept>

namespace vesk::http {
namespace {

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The base URL may hold proxy credentials, so errors name only the entry's
// position and host.
[[noreturn]] void fail(std::size_t index, std::string_view host, std::string_view problem) {
  std::string message = "setting " + std::string(UpstreamRemap::kSetting) + ": entry " + std::to_string(index);
  if (!host.empty()) message += " (\"" + std::string(host) + "\")";
  message += " " + std::string(problem) + "; expected host=base-url, e.g. api.example.com=http://127.0.0.1:18080";
  throw std::invalid_argument(message);
}

}  // namespace

UpstreamRemap UpstreamRemap::parse(std::string_view text) {
  UpstreamRemap remap;
  std::size_t index = 0;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (entry.empty()) continue;
    ++index;

    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) fail(index, {}, "has no '='");
    const std::string host = lower(trim(entry.substr(0, eq)));
    const std::string_view base = trim(entry.substr(eq + 1));
    if (host.empty() || host.find_first_of("/:@?# ") != std::string::npos) fail(index, {}, "has no plain host name");

    auto parsed = boost::urls::parse_uri(base);
    if (!parsed) fail(index, host, "has a base URL that is not an absolute URL");
    const auto& url = *parsed;
    const std::string scheme = lower(url.scheme());
    if (scheme != "http" && scheme != "https") fail(index, host, "has a base URL that is not http or https");
    if (url.encoded_host().empty()) fail(index, host, "has a base URL without a host");
    if (url.has_query() || url.has_fragment()) fail(index, host, "has a base URL with a query or fragment");
    if (remap.targets_.contains(host)) fail(index, host, "repeats a host");

    std::string prefix(url.encoded_path());
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    remap.targets_.emplace(host, Target{scheme, std::string(url.encoded_host()), std::string(url.port()), prefix});
  }
  return remap;
}

UpstreamRemap UpstreamRemap::from_config(const host::ConfigService& config) {
  return parse(config.get_string(std::string(kSetting)));
}

std::string UpstreamRemap::apply(std::string_view text) const {
  if (targets_.empty()) return std::string(text);
  auto parsed = boost::urls::parse_uri(text);
  // Not ours to judge here: the transport reports an unusable URL.
  if (!parsed) return std::string(text);
  const auto it = targets_.find(lower(parsed->encoded_host()));
  if (it == targets_.end()) return std::string(text);
  const Target& target = it->second;

  boost::urls::url url(*parsed);
  url.set_scheme(target.scheme);
  url.set_encoded_host(target.encoded_host);
  if (target.port.empty()) {
    url.remove_port();
  } else {
    url.set_port(target.port);
  }
  if (!target.path_prefix.empty()) {
    std::string path = target.path_prefix;
    const auto original = parsed->encoded_path();
    if (!original.empty() && original.front() != '/') path.push_back('/');
    path += original;
    url.set_encoded_path(path);
  }
  return std::string(url.buffer());
}

}  // namespace vesk::http
