#pragma once
// Where and how to reach Redis, read from a URL of the form
// redis://[user:password@]host[:port][/db].

#include <string>
#include <string_view>

namespace vesk::host {

struct RedisEndpoint {
  std::string host;
  int port = 6379;
  std::string user;      // empty: authenticate with the password alone
  std::string password;  // empty: no AUTH
  int db = 0;
};

// Throws std::invalid_argument for anything else, including rediss:// (this
// build's Redis client has no TLS). Messages never quote the URL, which may
// hold a password.
[[nodiscard]] RedisEndpoint parse_redis_url(std::string_view url);

}  // namespace vesk::host
