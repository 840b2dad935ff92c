#pragma once
// The host cache: one key space shared by the server and the task workers.
// Values are UTF-8 bytes; callers that keep credentials here encrypt them first.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host {

class CacheService {
 public:
  virtual ~CacheService() = default;

  // The stored value, or nothing when absent or expired.
  [[nodiscard]] virtual std::optional<std::string> get(const std::string& key) = 0;
  // Stores `value`; without `ttl` the entry never expires.
  virtual void set(const std::string& key, std::string_view value,
                   std::optional<std::chrono::seconds> ttl = std::nullopt) = 0;
  // Removes the entry; answers whether there was one.
  virtual bool remove(const std::string& key) = 0;
  // Reads and removes in one step, so a single-use value is redeemed once.
  [[nodiscard]] virtual std::optional<std::string> get_and_delete(const std::string& key) = 0;

  // Joins key parts with ":"; an absent part is written as a marker no text
  // part can equal, so keys with and without that part never collide.
  [[nodiscard]] static std::string build_key(std::initializer_list<std::optional<std::string_view>> parts);
};

}  // namespace vesk::host
