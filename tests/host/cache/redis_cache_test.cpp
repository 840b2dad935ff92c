// What only the Redis backend has: its URL, its connections and the server's
// own errors. The shared behaviour is in cache_behaviour_test.cpp.

#include "host/cache/redis_cache.hpp"
#include "host/cache/redis_url.hpp"
#include "host/cache/test_redis.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vesk::host {
namespace {

using namespace std::chrono_literals;

TEST(RedisUrlTest, ReadsHostPortCredentialsAndDatabase) {
  const struct Case {
    const char* url;
    const char* host;
    int port;
    const char* user;
    const char* password;
    int db;
  } kCases[] = {
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, "", "", 2},
      {"redis://cache.internal", "cache.internal", 6379, "", "", 0},
      {"redis://cache.internal/", "cache.internal", 6379, "", "", 0},
      {"redis://:s3cret@h:1/0", "h", 1, "", "s3cret", 0},
      {"redis://app:p%40ss%3Aword@h:7000", "h", 7000, "app", "p@ss:word", 0},
      {"redis://[::1]:7001/15", "::1", 7001, "", "", 15},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const RedisEndpoint e = parse_redis_url(c.url);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.user, c.user);
    EXPECT_EQ(e.password, c.password);
    EXPECT_EQ(e.db, c.db);
  }
}

TEST(RedisUrlTest, RefusesWhatItCannotHonourWithoutQuotingTheUrl) {
  const struct Case {
    const char* url;
    const char* says;
  } kCases[] = {
      {"rediss://u:hunter2@h:6380", "TLS"},
      {"http://u:hunter2@h:6380", "scheme"},
      {"redis://u:hunter2@:6380", "host"},
      {"redis://u:hunter2@h:0", "port"},
      {"redis://u:hunter2@h:99999", "port"},
      {"redis://u:hunter2@h:1/x", "database"},
      {"redis://u:hunter2@h:1/-1", "database"},
      {"redis://u:hunter2@h:1/0?ssl=true", "query"},
      {"redis://hunter2@h:1", "password"},
      {"hunter2", "URL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    try {
      (void)parse_redis_url(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    }
  }
}

// A loopback port nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A server that completes the TCP handshake (the kernel does that) and then
// never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(RedisCacheFailureTest, UnreachableOrSilentServerFailsClearlyWithoutThePassword) {
  SilentServer silent;
  const int refused = closed_port();
  RedisCacheOptions quick;
  quick.connect_timeout = 300ms;
  quick.command_timeout = 300ms;
  const struct Case {
    const char* name;
    std::string url;
    const char* says;
  } kCases[] = {
      {"refused", "redis://app:hunter2@127.0.0.1:" + std::to_string(refused), "cannot connect"},
      {"silent during AUTH", "redis://app:hunter2@127.0.0.1:" + std::to_string(silent.port()), "no answer"},
      {"silent on a command", "redis://127.0.0.1:" + std::to_string(silent.port()), "no answer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RedisCache cache(c.url, quick);
    try {
      (void)cache.get("k");
      ADD_FAILURE() << "no error";
    } catch (const CacheError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_NE(message.find("127.0.0.1:"), std::string::npos) << message;
      EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    }
  }
}

// Talks to the test Redis directly, beside the cache under test.
class RawRedis {
 public:
  explicit RawRedis(const RedisEndpoint& e) : c_(redisConnect(e.host.c_str(), e.port)) {
    if (!c_ || c_->err) throw std::runtime_error("raw connection to the test Redis failed");
  }
  std::string command(std::initializer_list<std::string> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(c_.get(), static_cast<int>(argv.size()), argv.data(),
                                                        lens.data()));
    if (!r) throw std::runtime_error("raw command failed");
    std::string text = r->str ? std::string(r->str, r->len) : std::to_string(r->integer);
    freeReplyObject(r);
    return text;
  }

 private:
  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  std::unique_ptr<redisContext, Free> c_;
};

class RedisCacheServerTest : public ::testing::Test {
 protected:
  // A database of its own, so the connections of this test can be told apart
  // from those of other tests sharing the server.
  static constexpr int kDb = 9;

  void SetUp() override {
    const auto url = testing::test_redis_url();
    if (!url) GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
    endpoint_ = parse_redis_url(*url);
    base_ = "redis://" + endpoint_.host + ":" + std::to_string(endpoint_.port);
    raw_ = std::make_unique<RawRedis>(endpoint_);
  }

  // Closes, server side, every connection that has selected our database.
  int kill_our_connections() {
    std::istringstream clients(raw_->command({"CLIENT", "LIST"}));
    int killed = 0;
    for (std::string line; std::getline(clients, line);) {
      if (line.find(" db=" + std::to_string(kDb) + " ") == std::string::npos) continue;
      const auto id_at = line.find("id=") + 3;
      raw_->command({"CLIENT", "KILL", "ID", line.substr(id_at, line.find(' ', id_at) - id_at)});
      ++killed;
    }
    return killed;
  }

  std::string key(const std::string& name) { return prefix_ + "server:" + name; }

  std::string prefix_ = testing::fresh_key_prefix();
  RedisEndpoint endpoint_;
  std::string base_;
  std::unique_ptr<RawRedis> raw_;
};

TEST_F(RedisCacheServerTest, ConnectionsClosedByTheServerAreReplacedTransparently) {
  RedisCache cache(base_ + "/" + std::to_string(kDb));
  const std::string k = key("reconnect");
  cache.set(k, "v1");
  ASSERT_GT(kill_our_connections(), 0);
  EXPECT_EQ(cache.get(k), "v1");
  ASSERT_GT(kill_our_connections(), 0);
  EXPECT_EQ(cache.get_and_delete(k), "v1");
  ASSERT_GT(kill_our_connections(), 0);
  cache.set(k, "v2");
  ASSERT_GT(kill_our_connections(), 0);
  EXPECT_TRUE(cache.remove(k));
}

TEST_F(RedisCacheServerTest, DatabaseNumberFromTheUrlIsUsed) {
  RedisCache in_db9(base_ + "/" + std::to_string(kDb));
  RedisCache in_db0(base_ + "/0");
  const std::string k = key("db");
  in_db9.set(k, "nine");
  EXPECT_EQ(in_db0.get(k), std::nullopt);
  EXPECT_EQ(in_db9.get_and_delete(k), "nine");
}

TEST_F(RedisCacheServerTest, ServerErrorIsReportedAndConnectionStaysUsable) {
  RedisCacheOptions one_connection;
  one_connection.max_idle_connections = 1;
  RedisCache cache(base_ + "/" + std::to_string(kDb), one_connection);
  const std::string list = key("a-list");
  raw_->command({"SELECT", std::to_string(kDb)});
  raw_->command({"RPUSH", list, "x"});
  try {
    (void)cache.get(list);
    ADD_FAILURE() << "no error";
  } catch (const CacheError& e) {
    EXPECT_NE(std::string(e.what()).find("WRONGTYPE"), std::string::npos) << e.what();
  }
  const std::string k = key("after-error");
  cache.set(k, "fine");
  EXPECT_EQ(cache.get_and_delete(k), "fine");
  raw_->command({"DEL", list});
}

TEST_F(RedisCacheServerTest, RefusedCredentialsDoNotLeakThePassword) {
  for (const std::string userinfo : {"app:hunter2@", ":hunter2@"}) {
    SCOPED_TRACE(userinfo);
    RedisCache cache("redis://" + userinfo + endpoint_.host + ":" + std::to_string(endpoint_.port));
    try {
      cache.set(key("auth"), "v");
      ADD_FAILURE() << "the test Redis has no password, AUTH must fail";
    } catch (const CacheError& e) {
      EXPECT_NE(std::string(e.what()).find("AUTH"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vesk::host
