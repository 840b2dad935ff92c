#include "twitter/credentials/revocation.hpp"

#include "common/oauth/token_request.hpp"
#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "http/call_time.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "json/members.hpp"

#include <algorithm>

namespace vesk::twitter::credentials {

std::vector<HeldToken> held_tokens(const std::optional<std::string>& auth_string) {
  json::Value stored;
  try {
    stored = json::parse(auth_string.value_or(""));
  } catch (const json::ParseError&) {
    return {};
  }
  const auto* record = stored.if_object();
  if (record == nullptr) return {};
  std::vector<HeldToken> held;
  for (const std::string_view hint : {std::string_view("access_token"), std::string_view("refresh_token")}) {
    std::string token = json::text_member(*record, hint);
    if (!token.empty()) held.push_back({std::move(token), hint});
  }
  return held;
}

RevocationUnsent::RevocationUnsent(std::string_view hint, bool timed_out)
    : std::runtime_error(timed_out ? "X did not answer the revocation of the " + std::string(hint) + " in time"
                                   : "X could not be reached to revoke the " + std::string(hint)),
      hint_(hint),
      timed_out_(timed_out) {}

void revoke(http::Client& http, const TwitterSettings& settings, const HeldToken& held) {
  http::Response answer;
  try {
    answer = http.perform(common::oauth::token_request(std::string(TWITTER_REVOKE_TOKEN_URL),
                                                       {{"token", held.token}, {"token_type_hint", std::string(held.hint)}},
                                                       settings.client_id, settings.client_secret,
                                                       // X's own limit, and within its step, leaving it time to
                                                       // store what follows: a slow first token never takes the
                                                       // second one's time
                                                       std::min<std::chrono::milliseconds>(
                                                           DEFAULT_TIMEOUT,
                                                           http::call_time_within_work(http::kStoreReserve, DEFAULT_TIMEOUT))));
  } catch (const http::TimeoutError&) {
    throw RevocationUnsent(held.hint, true);
  } catch (const std::runtime_error&) {
    throw RevocationUnsent(held.hint, false);
  }
  if (!answer.ok()) {
    host::logger("twitter")->warn("X refused to revoke the {} (status {})", held.hint, answer.status);
  }
}

void revoke_orphaned_credential(http::Client& http, const TwitterSettings& settings,
                                const std::string& auth_string) noexcept {
  try {
    host::runtime::run_detached("revoking the tokens X gave a renewal of a removed integration", kRevocationsLimit,
                                [&] {
                                  // One that could not be sent is no reason to keep the other live.
                                  std::optional<RevocationUnsent> unsent;
                                  for (const auto& held : held_tokens(auth_string)) {
                                    try {
                                      revoke(http, settings, held);
                                    } catch (const RevocationUnsent& error) {
                                      unsent = error;
                                    }
                                  }
                                  if (unsent) throw *unsent;
                                });
  } catch (...) {
    // Logged by the step; the caller learns its integration is gone either way.
  }
}

}  // namespace vesk::twitter::credentials
