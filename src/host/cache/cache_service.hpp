#pragma once
// The host cache: one key space shared by the server and the task workers.
// Values are bytes (UTF-8 text or anything else, "\0" included); callers that
// keep credentials here encrypt them first.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::host {

// The cache could not do what was asked (backend unreachable, timed out, value
// too large). Deliberately not a VeskException: the detail (backend address,
// server message) is for the log, and callers see a generic 500. Messages
// never carry credentials.
class CacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CacheService {
 public:
  virtual ~CacheService() = default;

  // The stored value, or nothing when absent or expired.
  [[nodiscard]] virtual std::optional<std::string> get(const std::string& key) = 0;
  // Stores `value`; without `ttl` the entry never expires. A `ttl` below one
  // second is refused with std::invalid_argument (a backend with whole-second
  // expiry could not honour it).
  virtual void set(const std::string& key, std::string_view value,
                   std::optional<std::chrono::seconds> ttl = std::nullopt) = 0;
  // Removes the entry; answers whether there was one.
  virtual bool remove(const std::string& key) = 0;
  // Reads and removes in one step, so a single-use value is redeemed once.
  [[nodiscard]] virtual std::optional<std::string> get_and_delete(const std::string& key) = 0;
  // Stores `value` (with `ttl` as for set) only while the entry holds
  // `expected`, or, for nothing, only while there is no live entry; answers
  // whether it stored. No other write, from any process, comes between the
  // comparison and the store, so a read-modify-write that retries on false
  // loses no concurrent update.
  [[nodiscard]] virtual bool compare_and_set(const std::string& key, std::optional<std::string_view> expected,
                                             std::string_view value,
                                             std::optional<std::chrono::seconds> ttl = std::nullopt) = 0;
  // For a read-modify-write over compare_and_set that lost round `round` (1, 2, ...):
  // pauses a little, longer each round and by a random share, before the caller
  // reads again. Writers retrying at once all lose together, and a slow one could
  // lose every round to faster ones. At most 2 ms a round.
  static void pause_after_lost_race(int round);

  // Joins key parts with ":". Within a part "\" is written "\\" and ":" is
  // written "\:", so a part can never contribute a separator of its own, and
  // an absent part is written "\N", which no escaped text can equal (an
  // escaped "\" is always followed by "\" or ":"). Hence different part lists
  // give different keys; the one exception is the empty list, whose key ""
  // equals that of the single empty part, and no caller builds a key of
  // no parts.
  [[nodiscard]] static std::string build_key(std::initializer_list<std::optional<std::string_view>> parts);

 protected:
  // Refuses a `ttl` below one second with std::invalid_argument, as set and
  // compare_and_set promise for every backend.
  static void check_ttl(std::optional<std::chrono::seconds> ttl);
};

}  // namespace vesk::host
