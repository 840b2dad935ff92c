#include "sql/services/connection_target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::sql::services {
namespace {

TEST(ConnectionTargetTest, ReadsNetworkTargetsOfBothBackends) {
  const ConnectionTarget pg = parse_connection_target(
      "postgresql+psycopg2://me%40x:p%3Aw@DB.example:6543/my%20db?sslmode=require&application_name=a+b");
  EXPECT_EQ(pg.backend, Backend::kPostgresql);
  EXPECT_EQ(pg.host, "db.example");
  EXPECT_EQ(pg.port, 6543);
  EXPECT_EQ(pg.database, "my db");
  EXPECT_EQ(pg.user, "me@x");
  EXPECT_EQ(pg.password, "p:w");
  const std::vector<std::pair<std::string, std::string>> options = {{"sslmode", "require"},
                                                                    {"application_name", "a b"}};
  EXPECT_EQ(pg.options, options);

  for (const char* url : {"mysql://u:p@127.0.0.1:3306/db?charset=utf8mb4", "mariadb+mariadbconnector://h/db"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(parse_connection_target(url).backend, Backend::kMysql);
  }
}

TEST(ConnectionTargetTest, RefusesWhatIsNoNetworkDatabase) {
  struct Case {
    const char* url;
    const char* reason;
  };
  const Case kCases[] = {
      {"sqlite:///tmp/app.db", "unsupported database type 'sqlite'"},
      {"postgres://h/db", "unsupported database type 'postgres'"},
      {"//h/db", "no scheme"},
      {"postgresql://h:99999/db", "cannot be read"},
      {"postgresql://u:p@:5432/db", "must name a network host"},
      {"postgresql://%2Fvar%2Frun%2Fpostgresql/db", "Unix-socket hosts are not allowed"},
      {"postgresql://h/db?host=/var/run/postgresql", "Unix-socket hosts are not allowed"},
      {"postgresql://h/db?host=other,%40abstract", "Unix-socket hosts are not allowed"},
      {"postgresql://h/db?sslkey=/etc/ssl/private/key.pem", "'sslkey' reads local files"},
      {"postgresql://h/db?sslcert=/x", "'sslcert' reads local files"},
      {"postgresql://h/db?sslrootcert=/x", "'sslrootcert' reads local files"},
      {"postgresql://h/db?passfile=/root/.pgpass", "'passfile' reads local files"},
      {"postgresql://h/db?service=prod", "'service' reads local files"},
      {"postgresql://h/db?replication=database", "unsupported connection option 'replication'"},
      {"mysql://u:p@localhost/db", "use 127.0.0.1"},
      {"mysql://h/db?unix_socket=/tmp/mysql.sock", "'unix_socket' reads local files or sockets"},
      {"mysql://h/db?local_infile=1", "'local_infile' reads local files or sockets"},
      {"mysql://h/db?read_default_file=/etc/my.cnf", "'read_default_file' reads local files or sockets"},
      {"mysql://h/db?sslmode=require", "unsupported connection option 'sslmode'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    try {
      (void)parse_connection_target(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const UnsupportedConnection& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(ConnectionTargetTest, ConnectStringQuotesEveryValueAndKeepsThePluginLimits) {
  ConnectionTarget target =
      parse_connection_target("postgresql://u:a'b%5Cc%20d@h:5432/my%2Fdb?connect_timeout=600&options=-c+x%3D1");
  EXPECT_EQ(soci_connect_string(target, std::chrono::seconds(10), std::chrono::seconds(60)),
            "postgresql://u:a%27b%5Cc%20d@h:5432/my%2Fdb?options=-c%20x%3D1%20-c%20statement_timeout%3D60000%20-c%20"
            "DateStyle%3DISO%20-c%20bytea_output%3Dhex&passfile=%2Fdev%2Fnull%2Fpgpass&connect_timeout=10");
  // Pinned to checked addresses: libpq connects there and still names the host.
  target.host_addresses = {"10.1.2.3"};
  EXPECT_NE(soci_connect_string(target, std::chrono::seconds(10), std::chrono::seconds(60)).find("hostaddr=10.1.2.3&"),
            std::string::npos);

  target = parse_connection_target("mysql://u:a'b%5Cc%20d@h:0/db?charset=utf8mb4&read_timeout=1");
  EXPECT_EQ(soci_connect_string(target, std::chrono::seconds(10), std::chrono::seconds(60)),
            R"(host='h' db='db' user='u' password='a\'b\\c d' charset='utf8mb4' connect_timeout='10' read_timeout='65' write_timeout='65')");
}

}  // namespace
}  // namespace vesk::sql::services
