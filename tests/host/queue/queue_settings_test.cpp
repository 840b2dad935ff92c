#include "host/queue/queue_settings.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/queue/local_task_queue.hpp"
#include "host/queue/redis_connection.hpp"
#include "host/queue/redis_task_queue.hpp"
#include "host/queue/task_errors.hpp"

#include <gtest/gtest.h>

namespace vesk::host::queue {
namespace {

using namespace std::chrono_literals;

TEST(QueueSettings, DefaultsPickTheLocalQueue) {
  const ConfigService config({}, false);
  const auto settings = QueueSettings::from_config(config);
  EXPECT_EQ(settings.broker_url, "");
  EXPECT_EQ(settings.concurrency, 8);
  EXPECT_EQ(settings.result_timeout, 300s);
  EXPECT_EQ(settings.visibility_timeout, 300s);
  EXPECT_NE(dynamic_cast<LocalTaskQueue*>(make_task_queue(config, nullptr).get()), nullptr);
  const ConfigService distributed({{"VESK_TASK_BROKER_URL", "redis://127.0.0.1:1/0"}}, false);
  EXPECT_NE(dynamic_cast<RedisTaskQueue*>(make_task_queue(distributed, nullptr).get()), nullptr);
}

TEST(QueueSettings, BadValuesFailNamingTheSetting) {
  struct Case {
    const char* name;
    const char* value;
  };
  constexpr Case kCases[] = {
      {"VESK_WORKER_CONCURRENCY", "0"},       {"VESK_WORKER_CONCURRENCY", "many"},
      {"VESK_TASK_RESULT_TIMEOUT", "-5"},     {"VESK_TASK_VISIBILITY_TIMEOUT", "0"},
      {"VESK_TASK_BROKER_URL", "http://:secret@broker"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name + std::string("=") + c.value);
    const ConfigService config({{c.name, c.value}}, false);
    try {
      (void)QueueSettings::from_config(config);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.name), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
    }
  }
}

TEST(RedisEndpoint, ParsesBrokerUrls) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* username;
    const char* password;
    int database;
  };
  constexpr Case kCases[] = {
      {"redis://cache.internal", "cache.internal", 6379, "", "", 0},
      {"redis://127.0.0.1:6380/2", "127.0.0.1", 6380, "", "", 2},
      {"redis://:s3cret@host:7000/1", "host", 7000, "", "s3cret", 1},
      {"redis://queue:p%40ss@host/0", "host", 6379, "queue", "p@ss", 0},
      {"redis://queue:p%-1%4@host/0", "host", 6379, "queue", "p%-1%4", 0},
      {"redis://[::1]:6390", "::1", 6390, "", "", 0},
      {"redis://", "127.0.0.1", 6379, "", "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    const auto endpoint = RedisEndpoint::parse(c.url);
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.username, c.username);
    EXPECT_EQ(endpoint.password, c.password);
    EXPECT_EQ(endpoint.database, c.database);
  }
  for (const char* bad : {"http://host", "redis://:s3cret@host:99999", "redis://:s3cret@host/x", "redis://[::1"}) {
    SCOPED_TRACE(bad);
    try {
      (void)RedisEndpoint::parse(bad);
      ADD_FAILURE() << "accepted";
    } catch (const BrokerError& error) {
      EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace vesk::host::queue
