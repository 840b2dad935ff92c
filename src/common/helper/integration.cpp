#include "common/helper/integration.hpp"

#include "common/exception.hpp"
#include "host/cache/cache_service.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/random.hpp"
#include "host/errors.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "json/utf8.hpp"

#include <exception>
#include <stdexcept>

namespace vesk::common::helper {

IntegrationHelper::IntegrationHelper(std::string connector_name, host::CacheService& cache,
                                     const host::store::ThirdPartyIntegrationService& third_party_integration_service,
                                     const host::identity::VerifyTokenService& token_service,
                                     const host::identity::ClientAwareService& client_aware_service,
                                     std::size_t token_length, std::chrono::seconds state_ttl)
    : connector_name_(std::move(connector_name)),
      cache_(cache),
      store_(third_party_integration_service),
      token_service_(token_service),
      client_aware_service_(client_aware_service),
      token_length_(token_length),
      state_ttl_(state_ttl) {
  if (token_length_ == 0) throw std::invalid_argument("IntegrationHelper needs a token length of at least 1");
}

std::string IntegrationHelper::cache_state_prefix() const { return connector_name_ + "-cache-state"; }

// The key is rebuilt from the parsed state with the same writer, so it is the
// exact text written when the state was made.
std::string IntegrationHelper::state_key(const json::Object& state) const {
  return cache_state_prefix() + "-" + json::dump_python(state);
}

std::string IntegrationHelper::create_state_hash(const StateArgs& args, std::string_view callback_url) {
  json::Object state;
  for (const auto& [name, value] : args) state[name] = value;
  state["state_code"] = host::crypto::random_token(token_length_);
  const std::string text = json::dump_python(state);
  cache_.set(cache_state_prefix() + "-" + text, callback_url, state_ttl_);
  return host::crypto::base64url_encode(text, /*pad=*/true);
}

StateData IntegrationHelper::get_state_data(std::string_view state) {
  try {
    const std::string text = host::crypto::base64url_decode(state);
    if (!json::utf8::is_valid(text)) throw std::invalid_argument("state is not UTF-8");
    json::Value parsed = json::parse(text);
    if (!parsed.is_object()) throw std::invalid_argument("state is not an object");
    auto callback_url = cache_.get_and_delete(state_key(parsed.get_object()));
    if (!callback_url || callback_url->empty()) throw std::invalid_argument("state is not in the cache");
    return StateData{std::move(parsed.get_object()), std::move(*callback_url)};
  } catch (...) {
    std::throw_with_nested(InvalidOAuth2StateException());
  }
}

host::store::ThirdPartyIntegrationAuth IntegrationHelper::get_integration_by_name(const std::string& user_identifier,
                                                                                  const std::string& client_id,
                                                                                  const std::string& user_id) const {
  std::optional<host::store::ThirdPartyIntegrationAuth> record;
  try {
    record = store_.get_integration(client_id, user_id, connector_name_, user_identifier);
  } catch (const host::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(connector_name_, user_identifier));
  }
  if (!record) throw IntegrationDoesNotExistException(connector_name_, user_identifier);
  return std::move(*record);
}

}  // namespace vesk::common::helper
