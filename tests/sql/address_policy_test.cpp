#include "host/errors.hpp"
#include "sql/requests/sql_config.hpp"
#include "sql/services/address_policy.hpp"
#include "sql/services/connection_test.hpp"
#include "sql/services/query.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vesk::sql::services {
namespace {

TEST(AddressPolicyTest, LoopbackLinkLocalAndUnspecifiedAreLocal) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case kCases[] = {
      {"127.0.0.1", true},       {"127.10.20.30", true},   {"169.254.169.254", true}, {"0.0.0.0", true},
      {"::1", true},             {"::", true},             {"fe80::1", true},         {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.1.1", true}, {"10.0.0.5", false},   {"172.16.3.4", false},     {"192.168.1.10", false},
      {"8.8.8.8", false},        {"2001:db8::1", false},   {"fd00::1", false},        {"169.255.0.1", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(is_local_address(c.address), c.local) << c.address;
}

// The status and message of a call that must fail.
std::pair<int, std::string> failure(const std::string& url, const SqlSettings& settings) {
  try {
    (void)query_sql(url, std::string("SELECT 1"), nullptr, settings);
  } catch (const host::VeskException& e) {
    return {e.status_code(), e.what()};
  }
  return {0, "succeeded"};
}

TEST(AddressPolicyTest, StoredConnectionsCannotReachThisServersOwnAddresses) {
  const SqlSettings settings;  // VESK_SQL_ALLOW_LOOPBACK unset
  for (const char* url : {"postgresql://u:p@127.0.0.1:6379/db", "mysql://u:p@127.0.0.1:8080/db",
                          "postgresql://u:p@localhost/db", "postgresql://u:p@[::1]:5432/db",
                          "postgresql://u:p@169.254.169.254:80/db", "mysql://u:p@0.0.0.0/db",
                          "postgresql://u:p@db.example/db?host=127.0.0.1",
                          "postgresql://u:p@db.example/db?hostaddr=169.254.169.254"}) {
    SCOPED_TRACE(url);
    const auto [status, message] = failure(url, settings);
    EXPECT_EQ(status, 400);
    EXPECT_NE(message.find("loopback or link-local"), std::string::npos) << message;
  }
}

TEST(AddressPolicyTest, ConnectionsToThisServersOwnAddressesAreNotStored) {
  requests::SqlConfig config;
  config.url = "postgresql://u:p@127.0.0.1:6379/db";
  try {
    test_connection(config, SqlSettings{});
    ADD_FAILURE() << "accepted";
  } catch (const host::VeskException& e) {
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_EQ(std::string(e.what()).rfind("Invalid database configuration: the database host '127.0.0.1' is a "
                                          "loopback or link-local address",
                                          0),
              0u)
        << e.what();
  }
}

// A loopback service that is no database: it greets every connection with a
// banner and hangs up.
class BannerListener {
 public:
  BannerListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return;
        const std::string banner = "HTTP/1.1 400 Bad Request\r\nServer: SECRET-BANNER-42\r\n\r\n";
        (void)::send(peer, banner.data(), banner.size(), MSG_NOSIGNAL);
        ::close(peer);
      }
    });
  }
  ~BannerListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(ConnectFailureTest, SaysWhyInOurWordsAndNeverRepeatsWhatTheRemoteSent) {
  SqlSettings settings;
  settings.allow_loopback = true;
  const BannerListener banner;
  const std::string port = std::to_string(banner.port());
  struct Case {
    std::string url;
    const char* cause;
  };
  const Case kCases[] = {
      {"postgresql://u:p@127.0.0.1:" + port + "/db", "did not answer as a PostgreSQL server"},
      {"mysql://u:p@127.0.0.1:" + port + "/db", "did not answer as a MySQL server"},
      {"postgresql://u:p@127.0.0.1:1/db", "connection refused"},
      {"mysql://u:p@127.0.0.1:1/db", "connection refused"},
      {"postgresql://u:p@no-such-host.invalid/db", "host name not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto [status, message] = failure(c.url, settings);
    EXPECT_EQ(status, 502);
    EXPECT_EQ(message.rfind("Database error: could not connect to the database server: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    EXPECT_EQ(message.find("SECRET-BANNER"), std::string::npos) << message;
    EXPECT_EQ(message.find("HTTP"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace vesk::sql::services
