#pragma once
// Single-flight refresh of a stored OAuth credential.
//
// Providers that rotate refresh tokens hand out a new refresh token with every
// refresh and refuse the old one from then on (some revoke the whole grant
// when the old one comes back). Two requests that find one integration's
// token expired at the same moment must therefore not both refresh: the
// second would present a spent refresh token and lose the integration.
//
// SingleFlightRefresh serialises the refresh of one integration across every
// thread and every server process that share the host cache: the refresher
// holds a short lock entry (set only while absent, so the Redis cache makes it
// cross-process), reads the stored record again under it, and exchanges only
// when the record still holds the credential the caller found stale. Callers
// that find the lock taken wait for the store to change, then use what the
// refresher stored. A refresher that fails releases the lock; a waiter that
// then still finds the stale credential makes one attempt of its own.
//
// Once the exchange goes out, the provider may spend the old refresh token
// whenever it answers, however late. So the exchange and the write of its
// answer are a detached step, and the provider is waited for as long as that
// step lives (http/call_time.hpp), not a fixed few seconds. The caller waits for
// the step only while its own time allows: a caller whose time ends first is
// answered 503 with Retry-After, and the step still stores what the provider
// answers, so the caller's next try finds the renewed credential.
//
// The plugin's exchange decides what it stores; check_token_answer is the
// shared rule that a linking answer lacking tokens is refused. A renewal's
// success answer is stored as its plugin's exchange says, tokens or not.

#include "host/store/third_party_integration_auth.hpp"
#include "json/json.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host {
class CacheService;
}
namespace vesk::host::runtime {
class Executor;
}
namespace vesk::host::store {
class ThirdPartyIntegrationService;
}

namespace vesk::common::oauth {

// What a successful exchange stores in place of the old credential.
struct RefreshedCredential {
  std::string auth_string;
  std::vector<std::string> auth_scopes;
};

// A token answer lacking what the stored credential needs: the refresh counts
// as failed and nothing is stored. The message names the missing member only.
class IncompleteTokenAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws IncompleteTokenAnswer unless `answer` holds a non-empty text
// "access_token" and, when `refresh_token_required`, a non-empty text
// "refresh_token".
void check_token_answer(const json::Object& answer, bool refresh_token_required);

struct SingleFlightRefreshOptions {
  // Lifetime of the lock entry: longer than one exchange (its time limit) plus
  // the store write, so a lock outlives its holder only when that process died.
  std::chrono::seconds lock_ttl{30};
  // How long a caller waits for another caller's refresh before giving up.
  std::chrono::milliseconds wait_limit{25'000};
  // Pause between two looks at the store while waiting.
  std::chrono::milliseconds poll_interval{50};
  // Empty: host::runtime::sleep_for. Tests hand in one that lets them see
  // the waiters.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Where the exchange runs while its caller waits for it, so that a caller
  // whose own time ends first can be answered (503, Retry-After) while the
  // exchange goes on. Null: on the caller's own fiber, which then waits for
  // the exchange to its end.
  std::shared_ptr<host::runtime::Executor> executor;
};

class SingleFlightRefresh {
 public:
  // Takes the new credential for a stored record whose credential needs
  // renewing; throws the plugin's refusal. Must not write the store. It may
  // run after the caller has been answered: it holds copies, or references
  // to what lives as long as the plugin (the store, the HTTP client), never
  // to the caller's own objects.
  using Exchange = std::function<RefreshedCredential(const host::store::ThirdPartyIntegrationAuth& current)>;
  // Given the new credential of an integration removed while the exchange
  // was under way: nothing will ever use it and nobody else knows it, so the
  // plugin ends it at the provider (revokes it). Runs in the exchange's step,
  // whatever became of the caller; gives itself a detached step of its own
  // for the time it needs, and throws nothing. As with Exchange, it holds
  // copies or what lives as long as the plugin.
  using Orphaned = std::function<void(const RefreshedCredential& fresh)>;

  // Keeps references: both services must outlive it.
  SingleFlightRefresh(host::CacheService& cache, const host::store::ThirdPartyIntegrationService& store,
                      SingleFlightRefreshOptions options = {});

  // Renews the credential of `stale` (the record as the caller read it) once
  // among all concurrent callers, and answers the record as stored now, with
  // the new credential: this caller's refresh or another's. `stale` counts as
  // renewed once the stored auth_string differs from its own.
  //
  // Throws what `exchange` throws (nothing stored), NotFoundException when the
  // integration was removed meanwhile (once `orphaned` has had what the
  // exchange obtained, if it got that far), a 503 web::HttpError with
  // Retry-After when another caller's refresh outlasted the wait limit or the
  // caller's own time ended before the exchange did (the exchange still
  // stores what it gets), and the cache's and store's errors. Must outlive the exchanges
  // it starts (a stopping process waits for them).
  [[nodiscard]] host::store::ThirdPartyIntegrationAuth refresh(const host::store::ThirdPartyIntegrationAuth& stale,
                                                               const Exchange& exchange,
                                                               const Orphaned& orphaned = {}) const;

  // The lock entry of one integration (exposed for tests).
  [[nodiscard]] static std::string lock_key(const host::store::ThirdPartyIntegrationAuth& record);

 private:
  // From the store itself, never from memory: another server may have renewed it a moment ago.
  [[nodiscard]] host::store::ThirdPartyIntegrationAuth reread(const host::store::ThirdPartyIntegrationAuth& stale) const;
  // Exchanges and stores under the lock `owner` holds, and frees it.
  [[nodiscard]] host::store::ThirdPartyIntegrationAuth exchange_and_store(
      const std::string& key, const std::string& owner, const host::store::ThirdPartyIntegrationAuth& current,
      const Exchange& exchange, const Orphaned& orphaned) const;

  host::CacheService& cache_;
  const host::store::ThirdPartyIntegrationService& store_;
  SingleFlightRefreshOptions options_;
};

}  // namespace vesk::common::oauth
