#include "common/oauth/token_refresh.hpp"

#include "host/cache/cache_service.hpp"
#include "host/crypto/random.hpp"
#include "host/errors.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "web/errors.hpp"

#include <algorithm>
#include <future>
#include <optional>

namespace vesk::common::oauth {
namespace {

// What the exchange and its write leave of the lock's lifetime, so the lock
// never lapses while they are still under way.
constexpr std::chrono::seconds kLockMargin{5};
// How long before its own deadline a caller stops waiting for a renewal, so
// that the answer saying so reaches it while it still listens.
constexpr std::chrono::milliseconds kAnswerMargin{500};
// When to try again after a renewal that is still under way: a try finds the
// renewed credential once it is stored, or waits for it.
constexpr std::string_view kRetryAfterSeconds = "5";
constexpr std::string_view kExchangeStep = "exchanging and storing a refreshed token";
constexpr const char* kRemovedMeanwhile = "The integration was removed while its token was being refreshed";

// When the current caller stops waiting: a little before its deadline.
host::runtime::Deadline answer_by() {
  const host::runtime::Deadline deadline = host::runtime::current_context().deadline();
  if (!deadline) return {};
  return host::runtime::Deadline::at(deadline.when() - kAnswerMargin);
}

[[noreturn]] void still_under_way(const std::string& message) {
  throw web::HttpError(503, message, web::Headers{{"Retry-After", std::string(kRetryAfterSeconds)}});
}

// Only the holder's own entry goes. Between this read and the removal the
// entry could only change hands if it had expired, and lock_ttl outlasts any
// exchange, so that is the case of a holder that took far too long.
// Whatever became of the requester: a lock left behind would hold every other
// refresh of the credential until it expires (as it does where this fails;
// the refresh's own outcome matters more).
void release(host::CacheService& cache, const std::string& key, const std::string& owner) {
  host::runtime::try_detached("releasing a token refresh lock", [&] {
    if (cache.get(key) == owner) (void)cache.remove(key);
  });
}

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
  if (!current) throw host::NotFoundException(kRemovedMeanwhile);
  return *std::move(current);
}

host::store::ThirdPartyIntegrationAuth SingleFlightRefresh::exchange_and_store(
    const std::string& key, const std::string& owner, const host::store::ThirdPartyIntegrationAuth& current,
    const Exchange& exchange, const Orphaned& orphaned) const {
  // What the step uses is copied, or lives as long as the plugin: the caller
  // may have been answered and gone before it ends.
  auto step = [&cache = cache_, &store = store_, key, owner, current, exchange, orphaned] {
    std::optional<RefreshedCredential> fresh;
    try {
      fresh = exchange(current);
      auto stored = store.update_integration_auth(current, fresh->auth_string, fresh->auth_scopes);
      release(cache, key, owner);
      return stored;
    } catch (const host::NotFoundException&) {
      release(cache, key, owner);
      if (!fresh) throw;
      // Removed while the provider minted the new credential: the removal
      // revoked the old one and never saw this one.
      if (orphaned) orphaned(*fresh);
      throw host::NotFoundException(kRemovedMeanwhile);
    } catch (...) {
      release(cache, key, owner);
      throw;
    }
  };
  const auto limit = std::max<std::chrono::seconds>(options_.lock_ttl - kLockMargin, std::chrono::seconds(1));
  if (!options_.executor) return host::runtime::run_detached(kExchangeStep, limit, step);
  // Begun here, so that it counts as under way (and a stopping process
  // waits for it) from now on, even while it waits to start.
  auto begun = std::make_shared<const host::runtime::BegunDetachedStep>(kExchangeStep, limit);
  auto outcome = options_.executor->submit([begun, step = std::move(step)]() mutable { return begun->run(step); });
  if (const host::runtime::Deadline by = answer_by();
      by && outcome.wait_for(by.left()) != std::future_status::ready) {
    still_under_way(
        "The service has not answered the renewal of the integration's token yet; what it answers is stored, "
        "try again shortly");
  }
  return outcome.get();
}

host::store::ThirdPartyIntegrationAuth SingleFlightRefresh::refresh(
    const host::store::ThirdPartyIntegrationAuth& stale, const Exchange& exchange, const Orphaned& orphaned) const {
  const std::string key = lock_key(stale);
  const auto renewed = [&stale](const host::store::ThirdPartyIntegrationAuth& record) {
    return record.auth_string != stale.auth_string;
  };
  // A waiter gives up in time to tell its caller so before the caller's own time ends.
  const auto give_up = answer_by().cap(std::chrono::steady_clock::now() + options_.wait_limit);
  for (;;) {
    const std::string owner = host::crypto::random_token(16);
    if (cache_.compare_and_set(key, std::nullopt, owner, options_.lock_ttl)) {
      std::optional<host::store::ThirdPartyIntegrationAuth> current;
      try {
        // Read again under the lock: a refresh that ended between the
        // caller's read and this lock has already stored the new credential.
        current = reread(stale);
        if (renewed(*current)) {
          release(cache_, key, owner);
          return *current;
        }
        // Once the exchange goes out the service may spend the refresh token
        // it was given and answer a new one: the answer is awaited and stored
        // whatever became of the requester, or the next call would find only
        // the spent token and the user would have to link the account again.
        host::runtime::stop_if_requester_left();
      } catch (...) {
        release(cache_, key, owner);
        throw;
      }
      return exchange_and_store(key, owner, *current, exchange, orphaned);
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      still_under_way("The integration's token is being refreshed by another request; try again");
    }
    options_.sleep(options_.poll_interval);
    const auto current = reread(stale);
    if (renewed(current)) return current;
  }
}

}  // namespace vesk::common::oauth
