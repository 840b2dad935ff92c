#include "revezu/plugin.hpp"

#include "common/exception.hpp"
#include "common/oauth_state.hpp"
#include "common/helper/integration.hpp"
#include "handler/header.hpp"
#include "host/api_url.hpp"
#include "host/cache/cache_service.hpp"
#include "host/config_service.hpp"
#include "host/crypto/random.hpp"
#include "host/errors.hpp"
#include "host/identity/user_service.hpp"
#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/late_answer.hpp"
#include "http/url.hpp"
#include "revezu/constants.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

namespace vesk::revezu {
namespace {

constexpr std::string_view kUnsupported = "This plugin does not support app integration yet.";
// One link without authentication per user at a time, across every server
// sharing the cache. The lock outlives the link's detached step (its limit and
// the identifier's draw before it), so it lapses only when its holder died.
constexpr std::chrono::seconds kNoAuthLinkLockTtl = host::runtime::kDetachedStepLimit + std::chrono::seconds(15);
// How long a caller waits for another request's link, and how often it looks.
constexpr std::chrono::seconds kNoAuthLinkWait{25};
constexpr std::chrono::milliseconds kNoAuthLinkPoll{50};
// How long the owner id drawn for a user's on-the-spot link is kept until
// that link is stored: ACI may make the account after the try that asked for
// it gave up, and the next try looks for it under the same id instead of
// making a second one.
constexpr std::chrono::hours kDrawnOwnerTtl{24 * 7};

// What is left of the detached step a call runs in, as the call's own limit:
// ACI's answer is awaited for as long as the step can still store what it
// made.
std::chrono::milliseconds time_left_in_step() {
  return host::runtime::current_context().deadline().cap(
      std::chrono::duration_cast<std::chrono::milliseconds>(host::runtime::kDetachedStepLimit));
}

// Whether a stop is the runtime's word on the request itself (its caller
// gone, its time or the process ending, or the server unable to take the
// work on now), which keeps its own answer, rather than a failure of one of
// the link's steps.
bool stops_the_request(const host::runtime::WorkStopped& stop) {
  return dynamic_cast<const host::runtime::WorkRefused*>(&stop) != nullptr || host::runtime::current_context().stopped();
}

std::shared_ptr<spdlog::logger> revezu_log() { return host::logger("revezu"); }

// The last "__"-separated piece of an ACI function name, in lower case.
std::string tool_key_of(std::string_view function_name) {
  const std::size_t cut = function_name.rfind("__");
  std::string key(cut == std::string_view::npos ? function_name : function_name.substr(cut + 2));
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

const json::Value& required_member(const json::Object& object, std::string_view key, std::string_view what) {
  const json::Value* value = object.if_contains(key);
  if (value == nullptr) throw std::invalid_argument(std::string(what) + " has no \"" + std::string(key) + "\"");
  return *value;
}

std::string text_member(const json::Object& object, std::string_view key, std::string_view what) {
  const json::Value& value = required_member(object, key, what);
  if (!value.is_string()) throw std::invalid_argument(std::string(what) + " \"" + std::string(key) + "\" is not text");
  return std::string(value.get_string());
}

// Whether the app offers a security scheme; ACI lists them, or keys them.
bool offers_scheme(const json::Object& app, std::string_view scheme) {
  const json::Value* schemes = app.if_contains("security_schemes");
  if (schemes == nullptr) return false;
  if (const auto* list = schemes->if_array()) {
    for (const auto& item : *list) {
      if (item.is_string() && item.get_string() == scheme) return true;
    }
    return false;
  }
  if (const auto* keyed = schemes->if_object()) return keyed->contains(scheme);
  return false;
}

// An absent error reads as the word None.
std::string error_text(const json::Value& error) {
  if (error.is_null()) return "None";
  if (error.is_string()) return std::string(error.get_string());
  return json::dump_python(error);
}

std::string iso_time(host::store::TimePoint at) {
  const auto micros = host::store::to_micros(at);
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const auto written = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lld+00:00", static_cast<long long>(micros % 1'000'000));
  return std::string(text, written) + fraction;
}

}  // namespace

std::optional<RevezuSettings> RevezuSettings::from_config(const host::ConfigService& config) {
  RevezuSettings settings;
  settings.api_key = config.get_string(std::string(REVEZU_API_KEY));
  if (settings.api_key.empty()) return std::nullopt;
  settings.base_url = config.get_string(std::string(REVEZU_BASE_URL));
  if (settings.base_url.empty()) settings.base_url = std::string(DEFAULT_REVEZU_URL);
  settings.api_url = config.get_string(std::string(host::VESK_API_URL));
  settings.execute_timeout = std::chrono::seconds(host::positive_setting(
      config, std::string(REVEZU_EXECUTE_TIMEOUT_SECONDS),
      std::chrono::duration_cast<std::chrono::seconds>(AciClient::kExecuteTimeout).count()));
  return settings;
}

handler::PluginInfo RevezuServerPlugin::base_info() {
  return handler::PluginInfo{std::string(kPluginName), std::string(kPluginVersion), std::string(kPluginDescription),
                             ""};
}

RevezuServerPlugin::RevezuServerPlugin(handler::PluginInfo info, std::shared_ptr<handler::Router> router,
                                       RevezuServices services, const RevezuSettings& settings,
                                       std::optional<std::string> app_name)
    : RemoteServerPlugin(std::move(info), std::move(router),
                         common::CallerResolver(services.client_aware_service, services.verify_token_service)),
      services_(std::move(services)),
      redirect_uri_(handler::authorize_redirect_uri(settings.api_url, name())),
      app_name_(std::move(app_name)),
      aci_(services_.http_client, settings.api_key, settings.base_url, settings.execute_timeout),
      link_step_limit_(settings.link_step_limit),
      link_answer_wait_(settings.link_answer_wait),
      late_account_search_(settings.late_account_search) {
  if (app_name_ && app_name_->empty()) app_name_.reset();
  set_integration_helper(std::make_shared<common::helper::IntegrationHelper>(
      name(), services_.cache, services_.integrations, services_.verify_token_service,
      services_.client_aware_service));
  set_base_url(aci_.base_url());
}

RevezuServerPlugin::~RevezuServerPlugin() = default;

std::optional<std::string> RevezuServerPlugin::app_filter() const { return app_name_; }

json::Object RevezuServerPlugin::fetch_tools() {
  std::optional<std::vector<std::string>> app_names;
  if (app_name_) app_names = std::vector<std::string>{*app_name_};
  const json::Array functions = aci_.search_functions(app_names);
  json::Object tools;
  for (const auto& function : functions) {
    if (!function.is_object()) throw std::invalid_argument("an ACI function is not an object");
    const json::Object& described = function.get_object();
    const std::string function_name = text_member(described, "name", "an ACI function");
    json::Object tool;
    tool["name"] = function_name;
    tool["description"] = required_member(described, "description", "ACI function " + function_name);
    tool["input_schema"] = required_member(described, "input_schema", "ACI function " + function_name);
    tools[tool_key_of(function_name)] = std::move(tool);
  }
  return tools;
}

json::Value RevezuServerPlugin::execute_tool(const std::string& tool_name, const json::Object& arguments,
                                             const common::Caller* caller) {
  if (caller == nullptr) throw host::UnauthorizedException();
  const std::string user_linked_id = get_user_linked_id(*caller);
  AciExecution result = aci_.execute_function(tool_name, arguments, user_linked_id);
  if (result.success) return std::move(result.data);
  throw AciToolError("Failed to execute tool, error: " + error_text(result.error));
}

std::optional<std::chrono::milliseconds> RevezuServerPlugin::tool_time_limit() const {
  return aci_.execute_timeout() + std::chrono::seconds(60);
}

json::Value RevezuServerPlugin::initialize_authorization(const std::string& callback_url,
                                                         const common::Caller& caller) {
  // A link that fails, for whatever reason, is answered the one way callers
  // of these plugins are told; the cause is logged.
  try {
    if (!app_name_) throw std::logic_error("the plugin serves no ACI app");
    const std::string user_linked_id = generate_user_linked_id(caller);
    const json::Object app = aci_.get_app(*app_name_);
    if (offers_scheme(app, "oauth2")) {
      const common::OAuthState state{caller.client().id, caller.user_id(),
                                     {{"user_identifier", get_user_identifier(user_linked_id)}}};
      const std::string state_hash = integration_helper()->create_state_hash(state.args(), callback_url);
      const std::string redirect = get_redirect_uri() + "?" + http::form_encode({{"state", state_hash}});
      return json::Value(aci_.link_oauth2(*app_name_, user_linked_id, redirect));
    }
    if (offers_scheme(app, "no_auth")) {
      // Each call links a new account at ACI, stored under its own suffix.
      link_no_auth_app(user_linked_id, caller);
      return json::Object{{"success", true}, {"message", "App linked successfully"}};
    }
    throw std::invalid_argument("the app offers neither OAuth 2.0 nor linking without authentication");
  } catch (const host::runtime::WorkStopped& stop) {
    if (stops_the_request(stop)) throw;
    revezu_log()->warn("Linking an account of {} failed: {}", name(), stop.what());
  } catch (const std::exception& e) {
    revezu_log()->warn("Linking an account of {} failed: {}", name(), e.what());
  }
  throw host::UnauthorizedException(std::string(kUnsupported));
}

json::Value RevezuServerPlugin::initialize_custom_configuration(const json::Object&,
                                                                const common::Caller&) {
  throw host::VeskException("Custom configuration not supported by this plugin", 501);
}

std::string RevezuServerPlugin::success_authorize_callback(const json::Object& arguments) {
  const auto state = common::OAuthState::from_callback(arguments, {"user_identifier"});
  const std::string& user_identifier = state.value("user_identifier");

  const std::string user_linked_id = construct_user_linked_id(user_identifier, state.user_id);
  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = state.client_id;
  record.user_id = state.user_id;
  record.connector = name();
  record.user_identifier = user_identifier;
  record.auth_string = get_3rd_party_auth_token(user_linked_id);
  if (const json::Value* scope = arguments.if_contains("scope");
      scope != nullptr && scope->is_string() && !scope->get_string().empty()) {
    record.auth_scopes = {std::string(scope->get_string())};
  }
  (void)services_.integrations.create_integration(record);
  return user_identifier;
}

std::optional<std::string> RevezuServerPlugin::get_3rd_party_auth_token(const std::string& user_linked_id) {
  const std::optional<std::string> account_id = get_revezu_linked_account_id(user_linked_id);
  if (!account_id) throw host::UnauthorizedException("User not found in " + std::string(kPlatformName));
  const json::Object account = aci_.get_linked_account(*account_id);
  const json::Value* credentials = account.if_contains("security_credentials");
  if (credentials == nullptr || credentials->is_null()) return std::nullopt;
  const json::Object* fields = credentials->if_object();
  if (fields == nullptr) throw std::invalid_argument("the linked account's credentials are not an object");
  if (fields->empty()) return std::nullopt;
  const json::Value& token = required_member(*fields, "access_token", "the linked account's credentials");
  // Kept as JSON text: the token is never spliced into hand-made text.
  return json::dump_python(json::Object{{"access_token", token}});
}

void RevezuServerPlugin::link_no_auth_app(const std::string& user_linked_id, const common::Caller& caller) {
  host::runtime::stop_if_requester_left();
  // Once ACI is asked, it makes the account: the integration is stored
  // whatever became of the requester, or ACI would keep an account we do not
  // know of. ACI's answer is awaited beside the step, longer than the step
  // lasts: an account it makes after the caller was told the link failed is
  // deleted, so what the caller was told stays true. So is one ACI may have
  // made for a link that failed without telling what ACI made; the caller is
  // not kept waiting for that search.
  const auto call_time = std::chrono::ceil<std::chrono::seconds>(link_answer_wait_ + std::chrono::seconds(5));
  host::runtime::run_detached("linking an app without authentication and storing it", link_step_limit_, [&] {
    (void)http::await_answer(
        services_.executor, "linking an app without authentication at ACI", call_time,
        [aci = aci_, app = *app_name_, user_linked_id, answer_wait = link_answer_wait_, search = late_account_search_,
         &executor = services_.executor]() mutable {
          try {
            aci.link_no_auth(app, user_linked_id, answer_wait);
          } catch (const AciError& failure) {
            if (link_may_have_made_account(failure)) search_late_account(executor, aci, app, user_linked_id, search);
            throw;
          } catch (const std::exception&) {
            // Cut on the way, the request may well have gone out.
            search_late_account(executor, aci, app, user_linked_id, search);
            throw;
          }
          http::Response linked;
          linked.status = 200;
          return linked;
        },
        [aci = aci_, app = *app_name_, user_linked_id, search = late_account_search_,
         &executor = services_.executor](const http::Response&) {
          search_late_account(executor, aci, app, user_linked_id, search);
        });
    store_no_auth_integration(user_linked_id, caller);
  });
}

void RevezuServerPlugin::store_no_auth_integration(const std::string& user_linked_id, const common::Caller& caller) {
  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = caller.client().id;
  record.user_id = caller.user_id();
  record.connector = name();
  record.user_identifier = get_user_identifier(user_linked_id);
  record.auth_string = std::string();
  try {
    (void)services_.integrations.create_integration(record);
  } catch (const host::UserAlreadyExistsException&) {
    std::throw_with_nested(common::IntegrationExistsException(name(), record.user_identifier));
  }
}

void RevezuServerPlugin::link_no_auth_on_the_spot(const common::Caller& caller) {
  const auto& client = caller.client();
  const auto& user_id = caller.user_id();
  const auto linked_already = [&] {
    const auto listing = services_.integrations.list_integrations(client.id, user_id, name());
    return !listing.readable.empty() || !listing.unreadable.empty();
  };
  const std::string key = host::CacheService::build_key({"aci-no-auth-link", name(), client.id, user_id});
  const std::string drawn_key = host::CacheService::build_key({"aci-no-auth-owner", name(), client.id, user_id});
  const auto release = [&](const std::string& owner) {
    // Whatever became of the requester: a lock left behind would hold every
    // other link of this user until it expires.
    host::runtime::try_detached("releasing an app link lock", [&] {
      if (services_.cache.get(key) == owner) (void)services_.cache.remove(key);
    });
  };
  const auto give_up_at = std::chrono::steady_clock::now() + kNoAuthLinkWait;
  for (;;) {
    if (linked_already()) return;
    const std::string owner = host::crypto::random_token(16);
    if (services_.cache.compare_and_set(key, std::nullopt, owner, kNoAuthLinkLockTtl)) {
      try {
        // Looked at again under the lock: a link that ended between the look
        // and the lock has stored its integration by now.
        if (linked_already()) {
          release(owner);
          return;
        }
        // An earlier try's owner id, whose account ACI may have made after
        // that try stopped waiting; else a new one, kept until it is stored.
        const std::optional<std::string> drawn_before = services_.cache.get(drawn_key);
        const std::string user_linked_id = drawn_before ? *drawn_before : generate_user_linked_id(caller);
        if (!drawn_before) {
          services_.cache.set(drawn_key, user_linked_id,
                              std::chrono::duration_cast<std::chrono::seconds>(kDrawnOwnerTtl));
        }
        host::runtime::stop_if_requester_left();
        host::runtime::run_detached("linking an app without authentication and storing it", [&] {
          if (!drawn_before || !get_revezu_linked_account_id(user_linked_id)) {
            aci_.link_no_auth(*app_name_, user_linked_id, time_left_in_step());
          }
          store_no_auth_integration(user_linked_id, caller);
        });
        // Stored: a later link of this user (after a removal) draws anew. Left
        // behind, the id only costs the next link one look at ACI.
        host::runtime::try_detached("forgetting a stored link's owner id", [&] { (void)services_.cache.remove(drawn_key); });
        release(owner);
        return;
      } catch (...) {
        release(owner);
        throw;
      }
    }
    if (std::chrono::steady_clock::now() >= give_up_at) {
      throw host::VeskException("The app is being linked by another request; try again", 503);
    }
    host::runtime::sleep_for(kNoAuthLinkPoll);
  }
}

void RevezuServerPlugin::select_integration(const std::string& user_identifier,
                                            const common::Caller& caller) {
  const auto& client = caller.client();
  const auto& user_id = caller.user_id();
  try {
    services_.integrations.set_selected_integration(client.id, user_id, name(), user_identifier);
  } catch (const host::NotFoundException&) {
    std::throw_with_nested(common::IntegrationDoesNotExistException(name(), user_identifier));
  }
}

void RevezuServerPlugin::remove_integration(const std::string& user_identifier,
                                            const common::Caller& caller) {
  const auto& client = caller.client();
  const auto& user_id = caller.user_id();
  host::store::ThirdPartyIntegrationAuth stored;
  try {
    stored = integration_helper()->get_integration_by_name(user_identifier, client.id, user_id);
  } catch (const host::store::CredentialUnreadable& unreadable) {
    // Encrypted under another key; the account at ACI is named by the
    // identifier alone, and goes as any other.
    stored = unreadable.record();
  }
  const std::string& stored_identifier = stored.user_identifier;
  try {
    const auto account_id = get_revezu_linked_account_id(construct_user_linked_id(stored_identifier, user_id));
    if (account_id) aci_.delete_linked_account(*account_id);
  } catch (const host::runtime::WorkStopped& stop) {
    if (stops_the_request(stop)) throw;
    revezu_log()->warn("Error deleting linked account {}", stop.what());
  } catch (const std::exception& e) {
    // The caller asked to unlink: the stored integration goes whatever ACI
    // answered, and the failure is left in the log.
    revezu_log()->warn("Error deleting linked account {}", e.what());
  }
  // Asked of ACI, so gone here too, even for a requester who left meanwhile:
  // the record read, not one of the account linked again while ACI answered.
  host::runtime::run_detached("removing an integration revoked at the service",
                              [&] { services_.integrations.delete_read_integration(stored); });
}

json::Value RevezuServerPlugin::get_integration(const std::string& user_identifier,
                                                const common::Caller& caller) {
  const auto& client = caller.client();
  const auto& user_id = caller.user_id();
  try {
    return integration_answer(integration_helper()->get_integration_by_name(user_identifier, client.id, user_id));
  } catch (const host::store::CredentialUnreadable& unreadable) {
    // The answer never shows the credential, and the account at ACI is named
    // by the identifier alone: the record is whole for this plugin.
    return integration_answer(unreadable.record());
  }
}

bool RevezuServerPlugin::user_has_integration(const common::Caller& caller) {
  try {
    (void)get_user_linked_id(caller);
    return true;
  } catch (const common::IntegrationDoesNotExistException&) {
    try {
      if (!app_name_) return false;
      if (!offers_scheme(aci_.get_app(*app_name_), "no_auth")) return false;
      // Linked now, or found linked by another request meanwhile.
      link_no_auth_on_the_spot(caller);
      return true;
    } catch (const std::exception& e) {
      revezu_log()->warn("Linking {} without authentication failed: {}", name(), e.what());
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
}

std::string RevezuServerPlugin::generate_user_linked_id(const common::Caller& caller) const {
  try {
    const auto& client = caller.client();
    const auto& user_id = caller.user_id();
    const host::identity::UserModel user = services_.get_user_service.get_user(caller.headers().x_api_key, user_id);
    // A record whose credential this server's key does not open still holds
    // its identifier: a new one must differ from it too.
    const auto listing = services_.integrations.list_integrations(client.id, user_id, name());
    std::set<std::string> taken;
    for (const auto* records : {&listing.readable, &listing.unreadable}) {
      for (const auto& integration : *records) taken.insert(integration.user_identifier);
    }
    return construct_user_linked_id(new_user_identifier(user.identifier, taken, services_.draw_suffix), user_id);
  } catch (const std::exception& e) {
    std::throw_with_nested(host::UnauthorizedException(std::string("Error generating user linked id: ") + e.what()));
  }
}

std::optional<std::string> RevezuServerPlugin::get_revezu_linked_account_id(const std::string& user_linked_id) {
  const json::Array accounts = aci_.list_linked_accounts(user_linked_id, app_filter());
  if (accounts.empty()) return std::nullopt;
  const json::Value* id = accounts.front().is_object() ? accounts.front().get_object().if_contains("id") : nullptr;
  if (id == nullptr || id->is_null()) throw AciError("ACI listed a linked account without an id", 200);
  std::string text = id->is_string() ? std::string(id->get_string()) : json::dump(*id);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string RevezuServerPlugin::get_user_linked_id(const common::Caller& caller) {
  const auto& client = caller.client();
  const auto& user_id = caller.user_id();
  std::optional<host::store::ThirdPartyIntegrationAuth> integration;
  try {
    integration =
        services_.integrations.get_specific_or_default_integration(client.id, user_id, name(), caller.integration());
  } catch (const host::store::CredentialUnreadable& unreadable) {
    // Tools run through ACI by the owner id, never with the stored credential.
    integration = unreadable.record();
  }
  if (!integration) throw common::IntegrationDoesNotExistException(name(), std::nullopt);

  const std::string user_linked_id = construct_user_linked_id(integration->user_identifier, user_id);
  // An empty listing is looked at twice before the integration is given up:
  // a linked account that ACI misses for a moment must not cost the user it.
  if (get_revezu_linked_account_id(user_linked_id) || get_revezu_linked_account_id(user_linked_id)) {
    return user_linked_id;
  }
  try {
    // The record ACI was asked about: one linked again while it answered stays.
    services_.integrations.delete_read_integration(*integration);
  } catch (const host::NotFoundException&) {
    // Removed meanwhile by another request: gone either way.
  }
  throw common::IntegrationDoesNotExistException(name(), integration->user_identifier);
}

std::string RevezuServerPlugin::get_redirect_uri() const { return redirect_uri_; }

json::Object RevezuServerPlugin::integration_answer(const host::store::ThirdPartyIntegrationAuth& integration) {
  json::Array scopes;
  for (const auto& scope : integration.auth_scopes) scopes.emplace_back(scope);
  json::Object out;
  out["id"] = integration.id;
  out["client_id"] = integration.client_id;
  out["user_id"] = integration.user_id;
  out["connector"] = integration.connector;
  out["user_identifier"] = integration.user_identifier;
  out["auth_scopes"] = std::move(scopes);
  out["selected"] = integration.selected;
  out["created_at"] = iso_time(integration.created_at);
  out["updated_at"] = iso_time(integration.updated_at);
  return out;
}

}  // namespace vesk::revezu
