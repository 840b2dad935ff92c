#pragma once
// The Redis that ./dev test starts, and key prefixes private to this run so
// that parallel runs against the same server never touch each other's keys.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

namespace vesk::host::testing {

inline std::optional<std::string> test_redis_url() {
  const char* url = std::getenv("VESK_TEST_REDIS_URL");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

inline const std::string& run_key_prefix() {
  static const std::string prefix = [] {
    std::random_device random;
    std::uniform_int_distribution<unsigned long long> digits;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", digits(random));
    return "vesk-test:" + std::string(hex) + ":";
  }();
  return prefix;
}

// A prefix of this run no test has had yet: what one test (or one repetition
// of it) leaves in the server is never what the next one finds.
inline std::string fresh_key_prefix() {
  static std::atomic<unsigned> next{0};
  return run_key_prefix() + std::to_string(next++) + ":";
}

}  // namespace vesk::host::testing
