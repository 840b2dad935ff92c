#include "host/cache/cache_service.hpp"

namespace vesk::host {
namespace {

constexpr std::string_view kAbsentPart = "\\N";

}  // namespace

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
