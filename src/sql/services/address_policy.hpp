#pragma once
// Which network addresses a stored connection may reach. A connection URL is
// user input: pointed at this server's own loopback ports (its cache, the
// server itself) or at link-local cloud metadata endpoints, it would turn the
// plugin into a probe of the server's own network. Private networks stay
// allowed: databases live there.

#include "sql/services/connection_target.hpp"

#include <string_view>

namespace vesk::sql::services {

// True for loopback, link-local and unspecified addresses ("0.0.0.0", "::"),
// IPv4-mapped IPv6 forms included. `address` is numeric.
[[nodiscard]] bool is_local_address(std::string_view address);

// Unless `allow_loopback`, looks up every host of `target`, refuses it
// (UnsupportedConnection) when any of its addresses is local, and pins the
// connection to the checked addresses. A name that cannot be looked up fails
// with DatabaseError kUnreachable "could not connect …: host name not found".
void pin_allowed_addresses(ConnectionTarget& target, bool allow_loopback);

}  // namespace vesk::sql::services
