#include "sql/services/connection_target.hpp"

#include "http/url.hpp"
#include "sql/services/url_split.hpp"

#include <algorithm>
#include <array>

namespace vesk::sql::services {
namespace {

// libpq options that change nothing outside the network connection itself.
constexpr std::array<std::string_view, 27> kPostgresOptions = {
    "sslmode",           "sslnegotiation",          "sslcompression",
    "sslsni",            "ssl_min_protocol_version", "ssl_max_protocol_version",
    "sslpassword",       "gssencmode",              "gssdelegation",
    "channel_binding",   "require_auth",            "application_name",
    "fallback_application_name", "client_encoding", "options",
    "keepalives",        "keepalives_idle",         "keepalives_interval",
    "keepalives_count",  "tcp_user_timeout",        "target_session_attrs",
    "load_balance_hosts", "krbsrvname",             "gsslib",
    "connect_timeout",   "hostaddr",                "port",
};
// Checked on their own: they name the server, the database or the login.
constexpr std::array<std::string_view, 4> kPostgresTargetOptions = {"host", "dbname", "user", "password"};
// libpq would read these files or sockets of this server.
constexpr std::array<std::string_view, 8> kPostgresLocalOptions = {
    "sslkey", "sslcert", "sslrootcert", "sslcrl", "sslcrldir", "passfile", "service", "requirepeer",
};

constexpr std::array<std::string_view, 4> kMysqlOptions = {"charset", "connect_timeout", "read_timeout",
                                                           "write_timeout"};
// Options the MySQL client would serve from local files or sockets.
constexpr std::array<std::string_view, 7> kMysqlLocalOptions = {
    "unix_socket", "local_infile", "sslca", "sslcert", "sslkey", "read_default_file", "read_default_group",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Backend backend_of(const std::string& scheme) {
  const std::string dialect = scheme.substr(0, scheme.find('+'));
  if (dialect == "postgresql") return Backend::kPostgresql;
  if (dialect == "mysql" || dialect == "mariadb") return Backend::kMysql;
  if (scheme.empty()) throw UnsupportedConnection("the database URL has no scheme");
  throw UnsupportedConnection("unsupported database type '" + scheme +
                              "': use postgresql or mysql (mariadb), optionally with +driver");
}

// A host names a network server. libpq reads "/..." (and "@...") as a socket
// directory and takes a comma-separated list of hosts; MySQL clients use the
// socket for "localhost".
void check_host(Backend backend, const std::string& host) {
  if (host.empty()) throw UnsupportedConnection("the database URL must name a network host");
  if (backend == Backend::kPostgresql) {
    std::size_t start = 0;
    while (true) {
      const auto comma = host.find(',', start);
      const std::string one = host.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (one.empty() || one[0] == '/' || one[0] == '@') {
        throw UnsupportedConnection("Unix-socket hosts are not allowed: the database URL must name a network host");
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return;
  }
  if (host[0] == '/' || host == "localhost") {
    throw UnsupportedConnection(
        "Unix-socket hosts are not allowed: MySQL clients reach 'localhost' through a socket, use 127.0.0.1");
  }
}

// name=value pairs with '+' as a blank, as form-encoded queries write them.
std::vector<std::pair<std::string, std::string>> query_options(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!pair.empty()) {
      std::replace(pair.begin(), pair.end(), '+', ' ');
      const auto eq = pair.find('=');
      out.emplace_back(percent_decode(pair.substr(0, eq)),
                       eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

void check_option(ConnectionTarget& target, const std::string& name, const std::string& value) {
  if (target.backend == Backend::kPostgresql) {
    if (contains(kPostgresLocalOptions, name)) {
      throw UnsupportedConnection("connection option '" + name + "' reads local files and is not allowed");
    }
    if (name == "host") check_host(target.backend, value);
    if (contains(kPostgresOptions, name) || contains(kPostgresTargetOptions, name)) return;
  } else {
    if (contains(kMysqlLocalOptions, name)) {
      throw UnsupportedConnection("connection option '" + name + "' reads local files or sockets and is not allowed");
    }
    if (contains(kMysqlOptions, name)) return;
  }
  throw UnsupportedConnection("unsupported connection option '" + name + "'");
}

// Single-quoted with backslash escapes, as SOCI's MySQL backend reads them.
void append_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(name);
  out.append("='");
  for (const char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

bool has_option(const ConnectionTarget& target, std::string_view name) {
  return std::any_of(target.options.begin(), target.options.end(),
                     [name](const auto& option) { return option.first == name; });
}

// Below /dev/null, which is no directory, so the path can never name a file.
constexpr std::string_view kNoPasswordFile = "/dev/null/pgpass";

bool is_time_limit(const std::string& name) {
  return name == "connect_timeout" || name == "read_timeout" || name == "write_timeout";
}

// SOCI's PostgreSQL backend re-reads a keyword/value string and breaks quoted
// values that hold blanks, so libpq gets a URI in which every part is
// percent-encoded instead.
std::string postgres_uri(const ConnectionTarget& target, std::chrono::seconds connect_timeout,
                         std::chrono::seconds statement_timeout) {
  std::string out = "postgresql://";
  if (target.user || target.password) {
    out += http::percent_encode(target.user.value_or(""));
    if (target.password) out += ":" + http::percent_encode(*target.password);
    out += "@";
  }
  const bool ipv6 = target.host.find(':') != std::string::npos;
  out += ipv6 ? "[" + target.host + "]" : http::percent_encode(target.host);
  if (target.port && *target.port != 0) out += ":" + std::to_string(*target.port);
  out += "/" + http::percent_encode(target.database) + "?";
  std::string session_options;
  for (const auto& [name, value] : target.options) {
    if (is_time_limit(name)) continue;
    if (name == "options") {
      session_options = value + " ";
      continue;
    }
    if (name == "hostaddr" && !target.host_addresses.empty()) continue;
    out += http::percent_encode(name) + "=" + http::percent_encode(value) + "&";
  }
  if (!target.host_addresses.empty()) {
    std::string joined;
    for (const auto& address : target.host_addresses) joined += (joined.empty() ? "" : ",") + address;
    out += "hostaddr=" + http::percent_encode(joined) + "&";
  }
  // Ours last: of repeated settings the last counts.
  session_options += "-c statement_timeout=" + std::to_string(statement_timeout.count() * 1000) +
                     " -c DateStyle=ISO -c bytea_output=hex";
  out += "options=" + http::percent_encode(session_options) + "&";
  // Without a password of its own, libpq would take this server's PGPASSWORD
  // or a ~/.pgpass entry and log the caller into a database with them. An
  // empty value stops the variable; the password file is a path that cannot exist.
  if (target.password.value_or("").empty() && !has_option(target, "password")) out += "password=&";
  out += "passfile=" + http::percent_encode(kNoPasswordFile) + "&";
  out += "connect_timeout=" + std::to_string(connect_timeout.count());
  return out;
}

}  // namespace

std::vector<std::string> target_hosts(const ConnectionTarget& target) {
  std::string list = target.host;
  if (target.backend == Backend::kPostgresql) {
    for (const auto& [name, value] : target.options) {
      if (name == "host") list = value;
    }
  }
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (true) {
    const auto comma = target.backend == Backend::kPostgresql ? list.find(',', start) : std::string::npos;
    hosts.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return hosts;
}

ConnectionTarget parse_connection_target(std::string_view url) {
  SplitUrl parts;
  ConnectionTarget target;
  try {
    parts = split_url(url);
    target.port = read_port(parts);
  } catch (const UrlSplitError& e) {
    throw UnsupportedConnection(std::string("the database URL cannot be read: ") + e.what());
  }
  target.backend = backend_of(parts.scheme);
  target.host = parts.hostname ? percent_decode(*parts.hostname) : std::string();
  check_host(target.backend, target.host);
  const auto first = parts.path.find_first_not_of('/');
  if (first != std::string::npos) target.database = percent_decode(parts.path.substr(first));
  if (parts.username && !parts.username->empty()) target.user = percent_decode(*parts.username);
  if (parts.password) target.password = percent_decode(*parts.password);
  for (auto& [name, value] : query_options(parts.query)) {
    check_option(target, name, value);
    target.options.emplace_back(std::move(name), std::move(value));
  }
  return target;
}

std::string soci_connect_string(const ConnectionTarget& target, std::chrono::seconds connect_timeout,
                                std::chrono::seconds statement_timeout) {
  if (target.backend == Backend::kPostgresql) return postgres_uri(target, connect_timeout, statement_timeout);
  std::string out;
  append_pair(out, "host", target.host_addresses.empty() ? target.host : target.host_addresses.front());
  if (target.port && *target.port != 0) append_pair(out, "port", std::to_string(*target.port));
  if (!target.database.empty()) append_pair(out, "db", target.database);
  if (target.user) append_pair(out, "user", *target.user);
  // Given always, even empty: without one the client library would send this
  // server's MYSQL_PWD.
  append_pair(out, "password", target.password.value_or(""));
  for (const auto& [name, value] : target.options) {
    if (is_time_limit(name)) continue;
    append_pair(out, name, value);
  }
  append_pair(out, "connect_timeout", std::to_string(connect_timeout.count()));
  // A backstop for servers that cannot limit a statement themselves: the
  // client gives up a little after the server should have.
  const auto io_timeout = std::to_string((statement_timeout + std::chrono::seconds(5)).count());
  append_pair(out, "read_timeout", io_timeout);
  append_pair(out, "write_timeout", io_timeout);
  return out;
}

}  // namespace vesk::sql::services
