#pragma once
// The account ACI may have made for a link without authentication whose
// caller was told the link failed. When the request went out but no answer
// said what ACI did (none came in time, the connection broke after the
// request was written, ACI or a gateway before it failed on the way, or the
// answer came after its caller stopped waiting), ACI may have made the
// account, or may still make it, and nobody will ever use it. Its owner id is
// kept by a search that runs after the caller has been answered, detached
// from it, and looks for the account (a few times, further and further
// apart) until it is found and deleted or ACI lists none for the owner once
// it can no longer be making it. A search that never gets there leaves the
// owner id in the log.
//
// A link ACI refused (a 4xx status, or 503: it did not take the request on)
// or never received (the connection failed before any byte was written) made
// nothing, and nothing is looked for.

#include "revezu/services/aci_client.hpp"

#include <chrono>
#include <string>

namespace vesk::host::runtime {
class Executor;
}  // namespace vesk::host::runtime

namespace vesk::revezu {

struct LateAccountSearch {
  // How long after the search began ACI may still be making the account: a
  // listing without it is ACI's word that there is none only from then on.
  std::chrono::milliseconds settle = std::chrono::seconds(15);
  // The pause after the first look; each later pause is twice the one before,
  // up to `longest_pause`.
  std::chrono::milliseconds first_pause = std::chrono::milliseconds(500);
  std::chrono::milliseconds longest_pause = std::chrono::seconds(30);
  // Looks at most, failed ones included; then the search gives up.
  int looks = 12;

  // The search's limit as a detached step: its pauses (at least `settle`),
  // and time for each look's calls.
  [[nodiscard]] std::chrono::milliseconds limit() const;
};

// Whether a link without authentication that failed so may have left an
// account at ACI.
[[nodiscard]] bool link_may_have_made_account(const AciError& failure);

// Begins the search for the account ACI may have made for `owner` of
// `app_name` as a detached step (a stopping process waits for it from now on)
// and hands it to `executor`; returns at once unless the executor's queue is
// full, when it runs here.
void search_late_account(host::runtime::Executor& executor, AciClient aci, const std::string& app_name,
                         const std::string& owner, const LateAccountSearch& how);

}  // namespace vesk::revezu
