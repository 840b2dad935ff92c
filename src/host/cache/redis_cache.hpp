#pragma once
// The distributed-mode cache: every server and worker process shares one
// Redis. Connections are pooled and opened on first use, so a process starts
// even while Redis is still coming up.

#include "host/cache/cache_service.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host {

struct RedisCacheOptions {
  // Bound on opening a connection (TCP connect, AUTH, SELECT).
  std::chrono::milliseconds connect_timeout{2000};
  // Bound on each command's send and reply.
  std::chrono::milliseconds command_timeout{2000};
  // Connections kept open between calls; a burst beyond it opens extra ones
  // that are closed when handed back.
  std::size_t max_idle_connections = 16;
  // GETDEL needs Redis 6.2. When false, or once the server has answered that
  // it does not know the command, get_and_delete uses MULTI/GET/DEL/EXEC.
  bool use_getdel = true;
};

class RedisCache final : public CacheService {
 public:
  // `url`: redis://[user:password@]host[:port][/db]. A malformed URL throws
  // std::invalid_argument; an unreachable server shows only on first use.
  explicit RedisCache(std::string_view url, RedisCacheOptions options = {});
  ~RedisCache() override;
  RedisCache(const RedisCache&) = delete;
  RedisCache& operator=(const RedisCache&) = delete;

  // All operations throw CacheError when Redis cannot be reached, times out
  // or answers with an error. A connection found broken is replaced and the
  // command sent once more, unless the command may already have run.
  [[nodiscard]] std::optional<std::string> get(const std::string& key) override;
  void set(const std::string& key, std::string_view value,
           std::optional<std::chrono::seconds> ttl = std::nullopt) override;
  bool remove(const std::string& key) override;
  [[nodiscard]] std::optional<std::string> get_and_delete(const std::string& key) override;
  [[nodiscard]] bool compare_and_set(const std::string& key, std::optional<std::string_view> expected,
                                     std::string_view value,
                                     std::optional<std::chrono::seconds> ttl = std::nullopt) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::host
