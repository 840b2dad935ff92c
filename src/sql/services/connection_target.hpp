#pragma once
// What a stored connection URL may reach. Only network hosts of PostgreSQL and
// MySQL/MariaDB servers: a Unix socket, or an option that makes the driver read
// a local file or socket of this server, is refused, since the URL is user input.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::sql::services {

enum class Backend { kPostgresql, kMysql };

// The URL names no database this plugin can reach; the message says why and
// never quotes a credential.
class UnsupportedConnection : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct ConnectionTarget {
  Backend backend = Backend::kPostgresql;
  std::string host;
  std::optional<std::int64_t> port;
  std::string database;
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Connection options of the URL's query that passed the checks, in order.
  std::vector<std::pair<std::string, std::string>> options;
  // The checked numeric addresses of the hosts, one per host in order, when
  // the connection is pinned to them (so a second name lookup cannot lead
  // elsewhere); empty: the driver looks the names up itself.
  std::vector<std::string> host_addresses;
};

// The hosts the driver would connect to: PostgreSQL's "host" option (a
// comma-separated list) in place of the URL's host when given.
[[nodiscard]] std::vector<std::string> target_hosts(const ConnectionTarget& target);

// The scheme ("postgresql", "mysql" or "mariadb", each optionally with
// "+driver") picks the backend. Throws UnsupportedConnection.
[[nodiscard]] ConnectionTarget parse_connection_target(std::string_view url);

// The SOCI connection string for the target: every value quoted or encoded,
// the caller's options first and the plugin's own time limits in place of
// theirs. PostgreSQL sessions start with the statement time limit, ISO dates
// and hex bytes as their defaults, so a reset session gets them back.
[[nodiscard]] std::string soci_connect_string(const ConnectionTarget& target, std::chrono::seconds connect_timeout,
                                              std::chrono::seconds statement_timeout);

}  // namespace vesk::sql::services
