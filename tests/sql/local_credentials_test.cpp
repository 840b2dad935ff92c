// A connection URL is caller input: the database drivers must not complete it
// with passwords this server keeps for its own databases (environment
// variables, a libpq password file). A loopback listener asks for a password
// and records what the driver answers.

#include "fakes/hang_guard.hpp"
#include "sql/services/connection_target.hpp"
#include "sql/services/database.hpp"
#include "sql/settings.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/time.h>
#include <thread>

namespace vesk::sql::services {
namespace {

bool read_exact(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void send_all(int fd, const std::string& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

std::uint32_t be32(const std::string& b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// Accepts one connection on 127.0.0.1:<port 0> and runs `talk` on it.
class OneShotListener {
 public:
  using Talk = std::function<std::optional<std::string>(int)>;

  explicit OneShotListener(Talk talk) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, talk = std::move(talk)] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      // A client that neither answers nor hangs up must not hold the test
      // for good; a busy machine only slows the driver's answer.
      const timeval deadline{std::chrono::duration_cast<std::chrono::seconds>(vesk::testing::kHangGuard).count(), 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
      answer_ = talk(fd);
      ::close(fd);
    });
  }
  ~OneShotListener() {
    ::shutdown(listen_fd_, SHUT_RDWR);  // ends a pending accept
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }

  [[nodiscard]] int port() const { return port_; }
  // What the client sent as its password, once the connection attempt is over.
  [[nodiscard]] std::optional<std::string> finish() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    return answer_;
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::optional<std::string> answer_;
};

// PostgreSQL: refuse TLS and GSS encryption, then ask for a cleartext password.
std::optional<std::string> postgres_password(int fd) {
  std::string head;
  for (;;) {
    if (!read_exact(fd, head, 8)) return std::nullopt;
    const std::uint32_t code = be32(head, 4);
    if (be32(head, 0) == 8 && (code == 80877103 || code == 80877104)) {
      send_all(fd, "N");
      continue;
    }
    std::string rest;
    if (!read_exact(fd, rest, be32(head, 0) - 8)) return std::nullopt;
    break;
  }
  send_all(fd, std::string("R\0\0\0\x08\0\0\0\x03", 9));
  std::string type;
  std::string length;
  std::string body;
  if (!read_exact(fd, type, 1) || type != "p" || !read_exact(fd, length, 4) ||
      !read_exact(fd, body, be32(length, 0) - 4)) {
    return std::nullopt;
  }
  return body.substr(0, body.find('\0'));
}

// MySQL: a protocol-10 greeting for mysql_native_password; the answer is the
// client's scrambled password, empty when it has none.
std::optional<std::string> mysql_password(int fd) {
  std::string payload;
  payload += '\x0a';
  payload += std::string("5.5.5-10.11.0-probe") + '\0';
  payload += std::string("\x01\0\0\0", 4);
  payload += "abcdefgh";
  payload += '\0';
  payload += std::string("\x09\x82", 2);  // LONG_PASSWORD | CONNECT_WITH_DB | PROTOCOL_41 | SECURE_CONNECTION
  payload += '\x21';
  payload += std::string("\x02\0", 2);
  payload += std::string("\x08\0", 2);  // PLUGIN_AUTH
  payload += '\x15';
  payload += std::string(10, '\0');
  payload += std::string("ijklmnopqrst") + '\0';
  payload += std::string("mysql_native_password") + '\0';
  std::string packet;
  packet += static_cast<char>(payload.size() & 0xff);
  packet += static_cast<char>((payload.size() >> 8) & 0xff);
  packet += '\0';
  packet += '\0';
  send_all(fd, packet + payload);

  std::string header;
  std::string body;
  if (!read_exact(fd, header, 4)) return std::nullopt;
  const std::size_t size = std::uint8_t(header[0]) | (std::uint8_t(header[1]) << 8) | (std::uint8_t(header[2]) << 16);
  if (!read_exact(fd, body, size) || body.size() < 33) return std::nullopt;
  const std::size_t user_end = body.find('\0', 32);
  if (user_end == std::string::npos || user_end + 1 >= body.size()) return std::nullopt;
  const std::size_t length = std::uint8_t(body[user_end + 1]);
  return body.substr(user_end + 2, length);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// The listener ends each attempt itself once it has the driver's answer, so
// no limit of the driver's need end it, and none may end it before the driver
// has answered, however busy the machine.
SqlSettings patient_limits() {
  SqlSettings settings;
  settings.connect_timeout = std::chrono::duration_cast<std::chrono::seconds>(vesk::testing::kHangGuard);
  settings.statement_timeout = std::chrono::duration_cast<std::chrono::seconds>(vesk::testing::kHangGuard);
  return settings;
}

std::optional<std::string> sent_password(const std::string& scheme, const std::string& userinfo,
                                         const OneShotListener::Talk& talk) {
  OneShotListener listener(talk);
  const std::string url = scheme + "://" + userinfo + "@127.0.0.1:" + std::to_string(listener.port()) + "/db";
  EXPECT_THROW(DatabaseConnection(parse_connection_target(url), patient_limits()), DatabaseError);
  return listener.finish();
}

TEST(SqlLocalCredentialsTest, ProbesSeeAPasswordTheUrlGives) {
  EXPECT_EQ(sent_password("postgresql", "probe:given", postgres_password), "given");
  const auto scrambled = sent_password("mysql", "probe:given", mysql_password);
  ASSERT_TRUE(scrambled.has_value());
  EXPECT_EQ(scrambled->size(), 20u);
}

TEST(SqlLocalCredentialsTest, PostgresUrlWithoutPasswordGetsNoneOfThisServers) {
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-pgpass-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "pgpass";
  {
    std::ofstream(file) << "*:*:*:*:from-file\n";
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  struct Case {
    const char* variable;
    std::string value;
    const char* userinfo;
  };
  const Case kCases[] = {
      {"PGPASSWORD", "from-environment", "probe"},
      {"PGPASSWORD", "from-environment", "probe:"},
      {"PGPASSFILE", file.string(), "probe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.variable) + " " + c.userinfo);
    const ScopedEnv env(c.variable, c.value);
    EXPECT_EQ(sent_password("postgresql", c.userinfo, postgres_password), std::nullopt);
  }
  std::filesystem::remove_all(dir);
}

TEST(SqlLocalCredentialsTest, MysqlUrlWithoutPasswordDoesNotSendThisServersMysqlPwd) {
  const ScopedEnv env("MYSQL_PWD", "from-environment");
  for (const char* userinfo : {"probe", "probe:"}) {
    SCOPED_TRACE(userinfo);
    EXPECT_EQ(sent_password("mysql", userinfo, mysql_password), std::string());
  }
}

}  // namespace
}  // namespace vesk::sql::services
