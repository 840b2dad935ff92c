#pragma once
// A small blocking Redis connection for the task broker. hiredis stays inside
// the .cpp; callers see replies as plain values.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vesk::host::queue {

struct RedisReply {
  enum class Type { Nil, Integer, String, Array, Status };
  Type type = Type::Nil;
  long long integer = 0;
  std::string text;  // String and Status
  std::vector<RedisReply> elements;

  [[nodiscard]] bool is_nil() const noexcept { return type == Type::Nil; }
};

struct RedisEndpoint {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string username;
  std::string password;
  int database = 0;

  // redis://[[user]:password@]host[:port][/db]; throws BrokerError (without
  // echoing the URL, which may hold a password) when malformed.
  [[nodiscard]] static RedisEndpoint parse(const std::string& url);
};

class RedisConnection {
 public:
  // Connects, authenticates and selects the database within `timeout`, which
  // then bounds every command. Throws BrokerError.
  RedisConnection(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Throws BrokerError on a transport failure (the connection is then broken)
  // or an error reply (the connection stays usable).
  RedisReply command(const std::vector<std::string>& argv);
  // Sends every command before reading the replies: one round trip.
  std::vector<RedisReply> pipeline(const std::vector<std::vector<std::string>>& commands);
  void set_timeout(std::chrono::milliseconds timeout);
  [[nodiscard]] bool broken() const noexcept { return broken_; }

 private:
  // On the thread that may block (see blocking.hpp).
  void open(const RedisEndpoint& endpoint, std::chrono::milliseconds timeout);
  std::vector<RedisReply> send(const std::vector<std::vector<std::string>>& commands);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool broken_ = false;
};

// Idle connections kept for reuse; a broken one is dropped, not returned.
class RedisPool {
 public:
  RedisPool(RedisEndpoint endpoint, std::chrono::milliseconds timeout);
  ~RedisPool();

  class Lease {
   public:
    Lease(RedisPool& pool, std::unique_ptr<RedisConnection> connection);
    ~Lease();
    Lease(Lease&&) noexcept = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    RedisConnection* operator->() const noexcept { return connection_.get(); }
    RedisConnection& operator*() const noexcept { return *connection_; }

   private:
    RedisPool* pool_;
    std::unique_ptr<RedisConnection> connection_;
  };

  // A connection, opened within `timeout` (the pool's default when zero).
  [[nodiscard]] Lease lease(std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
  [[nodiscard]] const RedisEndpoint& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const noexcept { return timeout_; }

 private:
  void give_back(std::unique_ptr<RedisConnection> connection);

  struct Impl;
  RedisEndpoint endpoint_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::host::queue
