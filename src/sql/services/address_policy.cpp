#include "sql/services/address_policy.hpp"

#include "host/runtime/blocking.hpp"
#include "sql/services/database.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vesk::sql::services {
namespace {

bool local_v4(std::uint32_t host_order) {
  const std::uint32_t first = host_order >> 24;
  return first == 127 || first == 0 || (host_order >> 16) == ((169u << 8) | 254u);
}

bool local_v6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return local_v4(ntohl(v4));
  }
  return false;
}

std::string numeric(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

[[noreturn]] void refuse(const std::string& host) {
  throw UnsupportedConnection("the database host '" + host +
                              "' is a loopback or link-local address, which stored connections may not reach");
}

// The host's addresses, each checked; the first one is the one to use.
std::string checked_address(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The resolver may take seconds: a fiber waits for it off its carrier.
  const int rc = host::runtime::run_blocking([&] { return ::getaddrinfo(host.c_str(), nullptr, &hints, &found); });
  if (rc != 0 || found == nullptr) {
    throw DatabaseError(DatabaseError::Kind::kUnreachable,
                        "could not connect to the database server: host name not found");
  }
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) addresses.push_back(numeric(a->ai_addr));
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) {
    throw DatabaseError(DatabaseError::Kind::kUnreachable,
                        "could not connect to the database server: host name not found");
  }
  if (std::any_of(addresses.begin(), addresses.end(), [](const std::string& a) { return is_local_address(a); })) {
    refuse(host);
  }
  return addresses.front();
}

}  // namespace

bool is_local_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return local_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return local_v6(v6);
  return false;
}

void pin_allowed_addresses(ConnectionTarget& target, bool allow_loopback) {
  if (allow_loopback) return;
  // libpq connects to "hostaddr" when given, so those are what must be checked.
  for (const auto& [name, value] : target.options) {
    if (name != "hostaddr") continue;
    std::size_t start = 0;
    while (true) {
      const auto comma = value.find(',', start);
      const std::string one = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      in6_addr ignored{};
      if (::inet_pton(AF_INET, one.c_str(), &ignored) != 1 && ::inet_pton(AF_INET6, one.c_str(), &ignored) != 1) {
        throw UnsupportedConnection("connection option 'hostaddr' must hold numeric addresses");
      }
      if (is_local_address(one)) refuse(one);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return;
  }
  std::vector<std::string> pinned;
  for (const auto& host : target_hosts(target)) pinned.push_back(checked_address(host));
  target.host_addresses = std::move(pinned);
}

}  // namespace vesk::sql::services
