#include "host/cache/redis_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>
#include <stdexcept>

namespace vesk::host {
namespace {

[[noreturn]] void refuse(const std::string& why) {
  throw std::invalid_argument("Redis URL: " + why + " (expected redis://[user:password@]host[:port][/db])");
}

int parse_number(std::string_view text, int min, int max, const char* what) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    refuse(std::string("bad ") + what);
  }
  return n;
}

}  // namespace

RedisEndpoint parse_redis_url(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) refuse("not a URL");
  const boost::urls::url_view& u = *parsed;

  if (u.scheme() == "rediss") refuse("TLS (rediss://) is not supported by this build's Redis client");
  if (u.scheme() != "redis") refuse("unsupported scheme");
  if (!u.has_authority() || u.host().empty()) refuse("missing host");
  if (u.has_query() || u.has_fragment()) refuse("query options are not supported");

  RedisEndpoint endpoint;
  // An IPv6 literal comes without its brackets, as the resolver wants it.
  endpoint.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_address() : u.host();
  if (u.has_port()) endpoint.port = parse_number(u.port(), 1, 65535, "port");
  if (u.has_userinfo()) {
    endpoint.user = u.user();
    endpoint.password = u.password();
    if (endpoint.password.empty() && !endpoint.user.empty()) refuse("a user needs a password");
  }
  std::string_view path = u.encoded_path();
  if (!path.empty() && path != "/") endpoint.db = parse_number(path.substr(1), 0, 1 << 20, "database number");
  return endpoint;
}

}  // namespace vesk::host
