#include "host/config_service.hpp"
#include "host/crypto/random.hpp"
#include "host/store/database.hpp"
#include "host/store/postgres_url.hpp"
#include "test_store.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace vesk::host::store {
namespace {

// Opens the store the way every server does, from VESK_DATABASE_URL alone.
std::unique_ptr<Database> open_url(const std::string& url) {
  return Database::from_settings(ConfigService({{"VESK_DATABASE_URL", url}}, false));
}

std::string percent_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TEST(PostgresUrlTest, UrlsThatCannotWorkAreRefusedNamingThePartNeverThePassword) {
  struct Case {
    const char* url;
    const char* names;
  };
  const Case cases[] = {
      {"mysql://app:s3cr3t@db.internal/vesk", "scheme"},
      {"postgresql:/app:s3cr3t@db.internal/vesk", "scheme"},
      {"postgresql://app:s3c%zzr3t@db.internal/vesk", "password"},
      {"postgresql://app:s3cr3t%4@db.internal/vesk", "password"},
      {"postgresql://ap%g1:s3cr3t@db.internal/vesk", "user name"},
      {"postgresql://app:s3cr3t@db.internal:http/vesk", "port"},
      {"postgresql://app:s3cr3t@db.internal:65536/vesk", "port"},
      {"postgresql://app:s3cr3t@db.internal:0/vesk", "port"},
      {"postgresql://app:s3cr3t@db.internal:/vesk", "port"},
      // An unencoded '/' ends the host part early: what follows ':' reads as a port.
      {"postgresql://app:s3c/r3t@db.internal/vesk", "port"},
      {"postgresql://app:s3c#r3t@db.internal/vesk", "'#'"},
      {"postgresql://app:s3cr3t@[::1/vesk", "IPv6"},
      {"postgresql://app:s3cr3t@db1,,db2/vesk", "host list"},
      {"postgresql://app:s3cr3t@db.internal/ve%5sk", "database name"},
      {"postgresql://app:s3cr3t@db.internal/vesk/extra", "database name"},
      {"postgresql://app:s3cr3t@db.internal/vesk?sslmode", "keyword=value"},
      {"postgresql://app:s3cr3t@db.internal/vesk?sslmode=disable&nosuchsetting=1", "nosuchsetting"},
      {"postgresql://app:s3cr3t@db.internal/vesk?ssl=false", "ssl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      (void)open_url(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const DatabaseError& e) {
      const std::string message = e.what();
      EXPECT_TRUE(message.starts_with("VESK_DATABASE_URL: ")) << message;
      EXPECT_NE(message.find(c.names), std::string::npos) << message;
      for (const char* piece : {"s3c", "r3t"}) EXPECT_EQ(message.find(piece), std::string::npos) << message;
    }
  }
}

TEST(PostgresUrlTest, DescriptionForLogsLeavesOutUserAndPassword) {
  const auto target = parse_postgres_url("postgres://app:s3cr3t@db1:5433,[::1]/vesk%20main?sslmode=disable");
  EXPECT_EQ(target.description, "db1:5433,::1/vesk main");
  EXPECT_NE(target.connect_string.find("&password=s3cr3t&"), std::string::npos) << target.connect_string;
  EXPECT_NE(target.connect_string.find("&port=5433%2C&"), std::string::npos) << "the second host keeps the default";
}

// Every form of the URL an operator may write, against the real PostgreSQL:
// a role whose name and password hold every character that needs encoding, in
// a database of its own made for this run.
class PostgresUrlFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto base = testing::postgres_url();
    if (!base) GTEST_SKIP() << "VESK_TEST_DATABASE_URL is not set";
    base_ = *base;
    PGconn* probe = PQconnectdb(base_.c_str());
    ASSERT_EQ(PQstatus(probe), CONNECTION_OK) << PQerrorMessage(probe);
    host_ = PQhost(probe);
    port_ = PQport(probe);
    admin_user_ = PQuser(probe);
    PQfinish(probe);
    socket_dir_ = scalar("SELECT split_part(current_setting('unix_socket_directories'), ',', 1)");

    std::string suffix = crypto::random_token(6);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return std::isalnum(c) ? char(std::tolower(c)) : 'x'; });
    role_ = "ops:team@" + suffix + " ü";
    database_ = "vesk url-" + suffix;
    // Members of vesk_password_login must give their password (./dev sets
    // that up), so a mangled password cannot pass unnoticed.
    admin("CREATE ROLE " + identifier(role_) + " LOGIN IN ROLE vesk_password_login PASSWORD " + literal(kPassword));
    admin("CREATE DATABASE " + identifier(database_) + " OWNER " + identifier(role_));
  }

  void TearDown() override {
    if (database_.empty()) return;
    try {
      admin("DROP DATABASE IF EXISTS " + identifier(database_) + " WITH (FORCE)");
      admin("DROP ROLE IF EXISTS " + identifier(role_));
    } catch (...) {
    }
  }

  // Who the store is connected as, and where.
  static std::string whoami(Database& database) {
    const auto rows = database.query("SELECT current_user || ' in ' || current_database()");
    return rows.at(0).text(0);
  }

  std::string authority(const std::string& user, const std::string& password, bool with_port = true) const {
    std::string out = percent_encode(user);
    if (!password.empty()) out += ":" + percent_encode(password);
    return out + "@" + host_ + (with_port ? ":" + port_ : "");
  }

  std::string scalar(const std::string& sql) const {
    PGconn* conn = PQconnectdb(base_.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    std::string value = PQresultStatus(result) == PGRES_TUPLES_OK ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    PQfinish(conn);
    return value;
  }

  void admin(const std::string& sql) const {
    PGconn* conn = PQconnectdb(base_.c_str());
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    PGresult* result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    const std::string error = PQerrorMessage(conn);
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error("test PostgreSQL refused " + sql + ": " + error);
  }

  static std::string identifier(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  }
  static std::string literal(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  // Every character a URL gives a meaning to, quotes, a backslash, a blank
  // and a non-ASCII letter.
  static inline const std::string kPassword = "p@ss:w/rd?#%&=+ 'q\"\\[]ü";

  std::string base_;
  std::string host_;
  std::string port_;
  std::string admin_user_;
  std::string socket_dir_;
  std::string role_;
  std::string database_;
};

TEST_F(PostgresUrlFormsTest, EveryFormConnectsAsTheRightRoleToTheRightDatabase) {
  const std::string db = "/" + percent_encode(database_);
  const std::string as_role = role_ + " in " + database_;
  const std::string as_admin = admin_user_ + " in " + database_;
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
    const char* default_port = nullptr;  // PGPORT for the URL without a port
  };
  const std::vector<Case> cases = {
      {"postgresql://, password, port", "postgresql://" + authority(role_, kPassword) + db, as_role},
      {"postgres://, password, port", "postgres://" + authority(role_, kPassword) + db, as_role},
      {"scheme in capitals", "PostgreSQL://" + authority(role_, kPassword) + db, as_role},
      {"query string", "postgresql://" + authority(role_, kPassword) + db + "?sslmode=disable&connect_timeout=5",
       as_role},
      {"no port: libpq's default", "postgresql://" + authority(role_, kPassword, false) + db, as_role, port_.c_str()},
      {"no password (trusted role), no query", "postgresql://" + authority(admin_user_, "") + db, as_admin},
      {"empty password after ':'", "postgres://" + percent_encode(admin_user_) + ":@" + host_ + ":" + port_ + db,
       as_admin},
      {"host list whose first host is down",
       "postgresql://" + percent_encode(role_) + ":" + percent_encode(kPassword) + "@" + host_ + ":1," + host_ + ":" +
           port_ + db,
       as_role},
      {"local socket directory as an encoded host",
       "postgresql://" + percent_encode(admin_user_) + "@" + percent_encode(socket_dir_) + ":" + port_ + db, as_admin},
      {"user and password as query parameters",
       "postgresql://" + host_ + ":" + port_ + db + "?user=" + percent_encode(role_) +
           "&password=" + percent_encode(kPassword),
       as_role},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.default_port != nullptr) ::setenv("PGPORT", c.default_port, 1);
    try {
      const auto database = open_url(c.url);
      EXPECT_EQ(whoami(*database), c.expected);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    if (c.default_port != nullptr) ::unsetenv("PGPORT");
  }
}

TEST_F(PostgresUrlFormsTest, QueryValuesAreDecodedAndReachTheServer) {
  const auto database = open_url("postgresql://" + authority(role_, kPassword) + "/" + percent_encode(database_) +
                                 "?application_name=vesk%20worker%20%231&options=-cstatement_timeout%3D4321");
  EXPECT_EQ(database->query("SELECT current_setting('application_name')").at(0).text(0), "vesk worker #1");
  EXPECT_EQ(database->query("SELECT current_setting('statement_timeout')").at(0).text(0), "4321ms");
}

TEST_F(PostgresUrlFormsTest, AWrongPasswordFailsAtStartWithoutShowingEitherPassword) {
  const std::string wrong = "Wr0ng-" + kPassword;
  try {
    (void)open_url("postgresql://" + authority(role_, wrong) + "/" + percent_encode(database_));
    FAIL() << "a wrong password was accepted: the server does not check passwords";
  } catch (const DatabaseError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("password authentication failed"), std::string::npos) << message;
    for (const std::string& secret : {wrong, kPassword, percent_encode(kPassword)}) {
      EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace vesk::host::store
