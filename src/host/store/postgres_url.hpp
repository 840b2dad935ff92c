#pragma once
// VESK_DATABASE_URL as operators write it, checked and rewritten into the one
// form our SQL layer hands to libpq unchanged:
//
//   postgresql://[user[:password]@][host][:port][,host[:port]…][/database][?keyword=value&…]
//   (postgres:// alike)
//
// User, password, host, database and query values are percent-decoded, so a
// password may hold any character once written as %XX. Query keywords are
// libpq's connection keywords (sslmode, connect_timeout, options, …);
// "ssl=true" means sslmode=require, as in libpq's own URLs.
//
// A URL that cannot work fails with a DatabaseError naming the part at fault
// (scheme, user name, password, host, port, database, a query keyword). No
// message ever repeats a value of the URL: a misplaced character can move part
// of a password into any other part.

#include <string>
#include <string_view>

namespace vesk::host::store {

struct PostgresTarget {
  // For the SQL layer: "postgresql://?keyword=value&…", every value
  // percent-encoded. Holds the password.
  std::string connect_string;
  // For logs: hosts, ports and database only.
  std::string description;
};

[[nodiscard]] PostgresTarget parse_postgres_url(std::string_view url);

}  // namespace vesk::host::store
