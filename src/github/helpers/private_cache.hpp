#pragma once
// Caching GitHub answers that may be private. Every such entry is keyed with the
// caller's credential digest, so one caller never reads what another caller's
// token fetched. Writes that make cached answers stale (a new comment, an item
// added or updated) cannot find every caller's entry, so the entries of one
// resource also carry the resource's generation: a write moves the generation
// on and every caller's old entries fall out of reach at once.

#include "json/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class CacheService;
}

namespace vesk::github {

// The caller's token digest (see search_support.hpp): what stands for the
// caller in cache keys (the token itself never does).
[[nodiscard]] std::string token_digest(const credentials::AuthenticationScheme& credential);

// The current generation of a resource ("0" until the first invalidation).
// A failing cache read counts as "0".
[[nodiscard]] std::string cache_generation(host::CacheService& cache, std::string_view resource);

// Moves the resource's generation on. The generation entry lives `lifetime`,
// at least as long as the entries keyed with it, so that when it expires every
// entry made under an older generation has expired too. A failing write is
// logged and not raised: the write it follows has already happened at GitHub.
void invalidate_generation(host::CacheService& cache, std::string_view resource, std::chrono::seconds lifetime);

// The JSON value under `key`, or none for a missing or empty entry. A failing
// read or a value that is not JSON is logged as a warning naming `data_type`
// and counts as a miss.
[[nodiscard]] std::optional<json::Value> get_cached_data(host::CacheService& cache, const std::string& key,
                                                         std::string_view data_type = "data");

// Writes the JSON text of `value`; a failing write is logged and ignored (the
// caller still has the answer).
void set_cached_data(host::CacheService& cache, const std::string& key, const json::Value& value,
                     std::chrono::seconds ttl);

}  // namespace vesk::github
