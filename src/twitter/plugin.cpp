#include "twitter/plugin.hpp"

#include "common/exception.hpp"
#include "common/helper/integration_record.hpp"
#include "common/oauth/expiry.hpp"
#include "common/oauth_state.hpp"
#include "handler/plugin.hpp"
#include "host/cache/cache_service.hpp"
#include "host/config_service.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/errors.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "json/members.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "twitter/credentials/auth.hpp"
#include "twitter/credentials/revocation.hpp"
#include "twitter/constants.hpp"
#include "twitter/route_deps.hpp"
#include "twitter/routes/tweets.hpp"
#include "twitter/routes/users.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vesk::twitter {
namespace {

// The random code of an encoded state (base64url of its JSON text).
std::string state_code_of(const std::string& encoded_state) {
  const json::Value state = json::parse(host::crypto::base64url_decode(encoded_state));
  return json::text_member(state.as_object(), "state_code");
}

// How many pairs a removal revokes before it gives up: the one it read, and
// those renewals stored while it was revoking the one before. Renewals that
// keep outpacing it leave the record, and its pair live, for another try.
constexpr int kRemovalAttempts = 3;
// Two pairs revoked, each token within X's own limit, and the record's
// deletes (a third pair gets what is left): within what a stopping process
// waits for a step.
constexpr auto kRemovalLimit = 2 * credentials::kRevocationsLimit + host::runtime::kDetachedStepLimit;

// Every pair a removal revoked was replaced by a renewal before the record
// could go.
class RemovalOutpaced : public host::VeskException {
 public:
  RemovalOutpaced()
      : host::VeskException("A renewal of the X credential replaced it while the integration was being removed, "
                            "each time it was tried; the integration is kept, try removing it again",
                            409) {}
};

// A removal that keeps the record for another try after X revoked its access
// token (X never answered the refresh token's revocation) leaves it due for
// renewal: else every call would present the dead access token until its
// stored expiry and never renew with the refresh token, still live when X
// never got its revocation. Written only while the record holds the pair
// revoked: one a renewal stored since is live.
void keep_due_for_renewal(const host::store::ThirdPartyIntegrationService& store,
                          const host::store::ThirdPartyIntegrationAuth& held) {
  (void)store.replace_credential_holding(held, held.auth_string,
                                         credentials::due_for_renewal(held, common::oauth::now()));
}

// Revokes the tokens a removed integration holds, and deletes its record only
// while it still holds them: a pair a renewal stored meanwhile is revoked in
// turn before the record goes, so none is deleted live at X. What the record
// holds is revoked and a token it lacks is skipped (a renewal answer may have
// left one out): the user can always end a link, and link the account again
// after. X refusing a revocation does not keep the record either: the user
// asked for the link to end here, and a token X refuses to revoke (already
// revoked, expired, or X failing) is no reason to keep a record of it.
// Throws RevocationUnsent, RemovalOutpaced, NotFoundException.
void revoke_and_delete_held(http::Client& http, const credentials::TwitterSettings& settings,
                            const host::store::ThirdPartyIntegrationService& store,
                            const host::store::ThirdPartyIntegrationAuth& record) {
  std::vector<std::string> revoked;
  host::store::ThirdPartyIntegrationAuth current = record;
  for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
    bool access_token_revoked = false;
    for (const auto& held : credentials::held_tokens(current.auth_string)) {
      // A renewal answer without a refresh token keeps the one revoked already.
      if (std::find(revoked.begin(), revoked.end(), held.token) != revoked.end()) continue;
      try {
        credentials::revoke(http, settings, held);
      } catch (const credentials::RevocationUnsent&) {
        if (access_token_revoked) keep_due_for_renewal(store, current);
        throw;
      }
      access_token_revoked = access_token_revoked || held.hint == "access_token";
      revoked.push_back(held.token);
    }
    const auto renewed = store.delete_integration_holding(record, current.auth_string);
    if (!renewed) return;
    current = *renewed;
  }
  throw RemovalOutpaced();
}

}  // namespace

TwitterApiPlugin::TwitterApiPlugin(const server::PluginContext& context)
    : common::ThirdPartyIntegrationPlugin({std::string(INTEGRATION_NAME), "0.1.0", "Twitter API plugin", "//x.png"},
                                          context.router, context.integration_services()),
      cache_(context.services.cache()),
      encryption_(context.services.encryption()),
      settings_{context.services.config().get_string("TWITTER_CLIENT_ID"),
                context.services.config().get_string("TWITTER_CLIENT_SECRET")},
      api_url_(context.services.config().get_string("VESK_API_URL")),
      http_(context.services.shared_http_client()),
      refresher_(std::make_shared<common::oauth::SingleFlightRefresh>(
          context.services.cache(), context.services.integrations(),
          common::oauth::SingleFlightRefreshOptions{.executor = context.services.shared_executor()})) {
  const RouteDeps deps{context.callers(),
                       stored_integration_client(context.services.integrations(), http_, settings_, refresher_), http_,
                       TwitterRouteSettings{}};
  routes::add_tweet_routes(*router(), deps);
  routes::add_user_routes(*router(), deps);
}

std::string TwitterApiPlugin::get_redirect_uri() const { return handler::authorize_redirect_uri(api_url_, name()); }

std::string TwitterApiPlugin::create_code_challenge(std::string_view verifier) {
  return host::crypto::base64url_encode(host::crypto::sha256(verifier));
}

std::string TwitterApiPlugin::verifier_key(std::string_view state_code) const {
  return host::CacheService::build_key({name() + "-pkce-verifier", state_code});
}

std::optional<std::string> TwitterApiPlugin::initialize_authorization(const std::string& callback_url, const common::Caller& caller) {
  const auto oauth_state = common::OAuthState::of(caller);
  const std::string verifier = host::crypto::random_token(DEFAULT_CODE_VERIFIER_LENGTH);
  const std::string state = integration_helper()->create_state_hash(oauth_state.args(), callback_url);
  // Lives exactly as long as the state it belongs to.
  cache_.set(verifier_key(state_code_of(state)), encryption_.encrypt(verifier), integration_helper()->state_ttl());
  std::string scopes;
  for (const auto scope : kAuthScopes) scopes += (scopes.empty() ? "" : " ") + std::string(scope);
  return std::string(TWITTER_AUTH_URL) + "?" +
         http::form_encode({{"response_type", "code"},
                            {"client_id", settings_.client_id},
                            {"redirect_uri", get_redirect_uri()},
                            {"scope", scopes},
                            {"state", state},
                            {"code_challenge", create_code_challenge(verifier)},
                            {"code_challenge_method", "S256"}});
}

json::Value TwitterApiPlugin::initialize_custom_configuration(const json::Object&, const common::Caller&) {
  throw host::VeskException("Custom configuration not supported by this plugin", 501);
}

std::string TwitterApiPlugin::success_authorize_callback(const json::Object& arguments) {
  const auto oauth_state = common::OAuthState::from_callback(arguments);
  const auto* state = arguments.if_contains("state");
  const std::string state_code =
      state != nullptr && state->is_object() ? json::text_member(state->as_object(), "state_code") : "";
  const auto sealed = cache_.get_and_delete(verifier_key(state_code));
  if (state_code.empty() || !sealed) throw std::invalid_argument("The PKCE verifier of this state is gone");
  const std::string verifier = encryption_.decrypt(*sealed);

  const credentials::TokenRecord token =
      credentials::exchange_code(*http_, settings_, json::text_member(arguments, "code"), verifier, get_redirect_uri());
  // The pair is live at X from here on: if it is not stored (the account is
  // linked already, the lookup failed), nothing else would ever revoke it.
  std::string username;
  try {
    const credentials::TwitterClient client(json::text_member(token.record, "access_token"), http_);
    const json::Object me = client.get_me(json::Object{{"user_fields", json::Array{"id", "name", "username"}}});
    const auto* data = me.if_contains("data");
    username =
        data != nullptr && data->is_object() ? json::text_member(data->as_object(), "username") : "";
    if (username.empty()) throw std::runtime_error("X answered the account lookup without a username");

    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = oauth_state.client_id;
    record.user_id = oauth_state.user_id;
    record.connector = name();
    record.user_identifier = username;
    record.auth_string = token.auth_string();
    record.auth_scopes = token.scopes;
    (void)store()->create_integration(record);
  } catch (...) {
    credentials::revoke_orphaned_credential(*http_, settings_, token.auth_string());
    throw;
  }
  return username;
}

std::optional<std::string> TwitterApiPlugin::revoke_and_delete(const host::store::ThirdPartyIntegrationAuth& record) {
  // Once the first revocation goes out, the rest and the removal of the
  // record follow whatever became of the requester: a requester who left is
  // no reason to stop half way. So nothing starts for a requester already
  // gone, and what starts runs to its end.
  host::runtime::stop_if_requester_left();
  try {
    host::runtime::run_detached("revoking X's tokens of a removed integration and deleting it", kRemovalLimit,
                                [&] { revoke_and_delete_held(*http_, settings_, *store(), record); });
  } catch (const credentials::RevocationUnsent& unsent) {
    // A revocation X never got, or never answered, leaves the grant's fate
    // unknown: the record stays so the removal can be tried again, and the
    // caller is told which token it was (when it is the refresh token, the
    // access token is already revoked, and the record kept is due for
    // renewal).
    throw host::VeskException(std::string(unsent.what()) + "; the integration is kept, try removing it again", 502);
  } catch (const host::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(name(), record.user_identifier));
  }
  return std::nullopt;
}

json::Value TwitterApiPlugin::show_integration(const host::store::ThirdPartyIntegrationAuth& record) {
  return common::helper::integration_record_json(record, record.auth_string);
}

void add_twitter_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME), [](const server::PluginContext& context) {
    return std::make_shared<TwitterApiPlugin>(context);
  });
}

}  // namespace vesk::twitter
