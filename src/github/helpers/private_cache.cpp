#include "github/helpers/private_cache.hpp"

#include "credentials/scheme.hpp"
#include "github/tasks/search_support.hpp"
#include "host/cache/cache_service.hpp"
#include "host/crypto/random.hpp"
#include "host/logging.hpp"

#include <exception>

namespace vesk::github {
namespace {

std::string generation_key(std::string_view resource) {
  return host::CacheService::build_key({"github", "generation", resource});
}

}  // namespace

std::string token_digest(const credentials::AuthenticationScheme& credential) {
  return token_digest(credential.get_token());
}

std::string cache_generation(host::CacheService& cache, std::string_view resource) {
  try {
    if (auto value = cache.get(generation_key(resource)); value && !value->empty()) return *value;
  } catch (const std::exception& e) {
    host::logger("github")->warn("Error retrieving cache generation: {}", e.what());
  }
  return "0";
}

void invalidate_generation(host::CacheService& cache, std::string_view resource, std::chrono::seconds lifetime) {
  try {
    cache.set(generation_key(resource), host::crypto::random_uuid(), lifetime);
  } catch (const std::exception& e) {
    host::logger("github")->error("Failed to invalidate cached GitHub data: {}", e.what());
  }
}

std::optional<json::Value> get_cached_data(host::CacheService& cache, const std::string& key,
                                           std::string_view data_type) {
  try {
    const auto value = cache.get(key);
    if (!value || value->empty()) return std::nullopt;
    json::Value parsed = json::parse(*value);
    host::logger("github")->debug("Retrieved {} from cache", data_type);
    return parsed;
  } catch (const std::exception& e) {
    host::logger("github")->warn("Error retrieving {} from cache: {}", data_type, e.what());
    return std::nullopt;
  }
}

void set_cached_data(host::CacheService& cache, const std::string& key, const json::Value& value,
                     std::chrono::seconds ttl) {
  try {
    cache.set(key, json::dump(value), ttl);
  } catch (const std::exception& e) {
    host::logger("github")->warn("Failed to cache GitHub data: {}", e.what());
  }
}

}  // namespace vesk::github
