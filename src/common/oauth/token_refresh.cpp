#include "common/oauth/token_refresh.hpp"

#include "host/cache/cache_service.hpp"
#include "host/crypto/random.hpp"
#include "host/errors.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/fiber.hpp"
#include "host/store/third_party_integration_service.hpp"

#include <algorithm>
#include <thread>

namespace vesk::common::oauth {
namespace {

// What the exchange and its write leave of the lock's lifetime, so the lock
// never lapses while they are still under way.
constexpr std::chrono::seconds kLockMargin{5};

bool has_text(const json::Object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value != nullptr && value->is_string() && !value->as_string().empty();
}

}  // namespace

void check_token_answer(const json::Object& answer, bool refresh_token_required) {
  if (!has_text(answer, "access_token")) {
    throw IncompleteTokenAnswer("the token endpoint answered without an access token");
  }
  if (refresh_token_required && !has_text(answer, "refresh_token")) {
    throw IncompleteTokenAnswer("the token endpoint answered without a refresh token");
  }
}

SingleFlightRefresh::SingleFlightRefresh(host::CacheService& cache,
                                         const host::store::ThirdPartyIntegrationService& store,
                                         SingleFlightRefreshOptions options)
    : cache_(cache), store_(store), options_(std::move(options)) {
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds pause) { host::runtime::sleep_for(pause); };
  }
}

std::string SingleFlightRefresh::lock_key(const host::store::ThirdPartyIntegrationAuth& record) {
  return host::CacheService::build_key(
      {"oauth-refresh-lock", record.connector, record.client_id, record.user_id, record.user_identifier});
}

host::store::ThirdPartyIntegrationAuth SingleFlightRefresh::reread(
    const host::store::ThirdPartyIntegrationAuth& stale) const {
  auto current = store_.get_fresh_integration(stale.client_id, stale.user_id, stale.connector, stale.user_identifier);
  if (!current) throw host::NotFoundException("The integration was removed while its token was being refreshed");
  return *std::move(current);
}

void SingleFlightRefresh::release(const std::string& key, const std::string& owner) const {
  // Only the holder's own entry goes. Between this read and the removal the
  // entry could only change hands if it had expired, and lock_ttl outlasts
  // any exchange, so that is the case of a holder that took far too long.
  // Whatever became of the requester: a lock left behind would hold every
  // other refresh of the credential until it expires (as it does where this
  // fails; the refresh's own outcome matters more).
  host::runtime::try_detached("releasing a token refresh lock", [&] {
    if (cache_.get(key) == owner) (void)cache_.remove(key);
  });
}

host::store::ThirdPartyIntegrationAuth SingleFlightRefresh::refresh(
    const host::store::ThirdPartyIntegrationAuth& stale, const Exchange& exchange) const {
  const std::string key = lock_key(stale);
  const auto renewed = [&stale](const host::store::ThirdPartyIntegrationAuth& record) {
    return record.auth_string != stale.auth_string;
  };
  const auto deadline = std::chrono::steady_clock::now() + options_.wait_limit;
  for (;;) {
    const std::string owner = host::crypto::random_token(16);
    if (cache_.compare_and_set(key, std::nullopt, owner, options_.lock_ttl)) {
      try {
        // Read again under the lock: a refresh that ended between the
        // caller's read and this lock has already stored the new credential.
        const auto current = reread(stale);
        if (renewed(current)) {
          release(key, owner);
          return current;
        }
        // Once the exchange goes out the service may spend the refresh token
        // it was given and answer a new one: the answer is awaited and stored
        // whatever became of the requester, or the next call would find only
        // the spent token and the user would have to link the account again.
        host::runtime::stop_if_requester_left();
        const auto limit = std::max<std::chrono::seconds>(options_.lock_ttl - kLockMargin, std::chrono::seconds(1));
        auto stored = host::runtime::run_detached("exchanging and storing a refreshed token", limit, [&] {
          const RefreshedCredential fresh = exchange(current);
          return store_.update_integration_auth(current, fresh.auth_string, fresh.auth_scopes);
        });
        release(key, owner);
        return stored;
      } catch (...) {
        release(key, owner);
        throw;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw host::VeskException("The integration's token is being refreshed by another request; try again", 503);
    }
    options_.sleep(options_.poll_interval);
    const auto current = reread(stale);
    if (renewed(current)) return current;
  }
}

}  // namespace vesk::common::oauth
