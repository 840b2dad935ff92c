#include "host/cache/cache_service.hpp"

#include "host/runtime/fiber.hpp"

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

namespace vesk::host {
namespace {

constexpr std::string_view kAbsentPart = "\\N";

}  // namespace

void CacheService::pause_after_lost_race(int round) {
  thread_local std::minstd_rand random(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  const int longest_us = std::clamp(round * 50, 1, 2000);
  runtime::sleep_for(std::chrono::microseconds(1 + random() % static_cast<unsigned>(longest_us)));
}

void CacheService::check_ttl(std::optional<std::chrono::seconds> ttl) {
  if (ttl && *ttl < std::chrono::seconds(1)) {
    throw std::invalid_argument("cache time-to-live must be at least one second");
  }
}

std::string CacheService::build_key(std::initializer_list<std::optional<std::string_view>> parts) {
  std::size_t size = parts.size();
  for (const auto& part : parts) size += part ? part->size() : kAbsentPart.size();
  std::string key;
  key.reserve(size);
  bool first = true;
  for (const auto& part : parts) {
    if (!first) key += ':';
    first = false;
    if (!part) {
      key += kAbsentPart;
      continue;
    }
    for (const char c : *part) {
      if (c == '\\' || c == ':') key += '\\';
      key += c;
    }
  }
  return key;
}

}  // namespace vesk::host
