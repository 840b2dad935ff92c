#pragma once
// The OAuth 2.0 state of one connector, and the lookup of one linked account.
//
// A state carries the plugin's own values plus a random code, travels to the
// provider and back as base64url of its JSON text, and is single-use: its
// cache entry (keyed by the JSON text, holding the caller's callback URL) is
// read and removed in one atomic step, so concurrent callbacks with the same
// state link at most one account.

#include "host/store/third_party_integration_auth.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::host {
class CacheService;
}
namespace vesk::host::identity {
class ClientAwareService;
class VerifyTokenService;
}  // namespace vesk::host::identity
namespace vesk::host::store {
class ThirdPartyIntegrationService;
}

namespace vesk::common::helper {

// The plugin's own state values, in the order they are to appear.
using StateArgs = std::vector<std::pair<std::string, std::string>>;

struct StateData {
  json::Object state;        // the plugin's values and "state_code"
  std::string callback_url;  // kept in the cache, never inside the state
};

class IntegrationHelper {
 public:
  static constexpr std::size_t DEFAULT_TOKEN_LENGTH = 64;
  static constexpr std::chrono::seconds DEFAULT_STATE_TTL{300};

  // Keeps references: the host services must outlive the helper. The token
  // and client services are kept for the owning plugin; the helper itself
  // does not call them.
  IntegrationHelper(std::string connector_name, host::CacheService& cache,
                    const host::store::ThirdPartyIntegrationService& third_party_integration_service,
                    const host::identity::VerifyTokenService& token_service,
                    const host::identity::ClientAwareService& client_aware_service,
                    std::size_t token_length = DEFAULT_TOKEN_LENGTH,
                    std::chrono::seconds state_ttl = DEFAULT_STATE_TTL);

  [[nodiscard]] const std::string& connector_name() const noexcept { return connector_name_; }
  [[nodiscard]] host::CacheService& cache() const noexcept { return cache_; }
  [[nodiscard]] const host::store::ThirdPartyIntegrationService& third_party_integration_service() const noexcept {
    return store_;
  }
  [[nodiscard]] const host::identity::VerifyTokenService& token_service() const noexcept { return token_service_; }
  [[nodiscard]] const host::identity::ClientAwareService& client_aware_service() const noexcept {
    return client_aware_service_;
  }
  [[nodiscard]] std::size_t token_length() const noexcept { return token_length_; }
  [[nodiscard]] std::chrono::seconds state_ttl() const noexcept { return state_ttl_; }

  // connector_name + "-cache-state"
  [[nodiscard]] std::string cache_state_prefix() const;

  // A new state holding `args` (a repeated name keeps its first place and its
  // last value) followed by "state_code" (or the code replacing an own
  // "state_code" in its place). Stores `callback_url` under it for
  // state_ttl. Cache failures reach the caller.
  [[nodiscard]] std::string create_state_hash(const StateArgs& args, std::string_view callback_url);

  // Redeems the state: its values and callback URL, removing it. Any failure
  // (damaged text, unknown, used or expired state, cache failure) throws
  // InvalidOAuth2StateException with the first failure nested.
  [[nodiscard]] StateData get_state_data(std::string_view state);

  // The caller's stored account of this connector. IntegrationDoesNotExist
  // (404) when the store has none; other store failures pass through.
  [[nodiscard]] host::store::ThirdPartyIntegrationAuth get_integration_by_name(const std::string& user_identifier,
                                                                               const std::string& client_id,
                                                                               const std::string& user_id) const;

 private:
  [[nodiscard]] std::string state_key(const json::Object& state) const;

  std::string connector_name_;
  host::CacheService& cache_;
  const host::store::ThirdPartyIntegrationService& store_;
  const host::identity::VerifyTokenService& token_service_;
  const host::identity::ClientAwareService& client_aware_service_;
  std::size_t token_length_;
  std::chrono::seconds state_ttl_;
};

}  // namespace vesk::common::helper
