#pragma once
// A cache whose every call fails, as when its server is down: the GitHub
// helpers must still answer from GitHub itself.

#include "host/cache/cache_service.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::github {

class DownCache final : public host::CacheService {
 public:
  std::optional<std::string> get(const std::string&) override { throw host::CacheError("cache down"); }
  void set(const std::string&, std::string_view, std::optional<std::chrono::seconds>) override {
    throw host::CacheError("cache down");
  }
  bool remove(const std::string&) override { throw host::CacheError("cache down"); }
  std::optional<std::string> get_and_delete(const std::string&) override { throw host::CacheError("cache down"); }
  bool compare_and_set(const std::string&, std::optional<std::string_view>, std::string_view,
                       std::optional<std::chrono::seconds>) override {
    throw host::CacheError("cache down");
  }
};

}  // namespace vesk::github
