// fuzz-links: vesk_mcp_sign_in
// Arbitrary bytes as the requests an MCP client and its user's browser send to
// the Google sign-in (the OAuth proxy behind every plugin's MCP server, its
// routes copied to the root and the root's forwarding routes): one input is a
// run of requests separated by 0x1e, each a selector byte and up to three
// pieces separated by 0x1f. A marker byte 0x1c followed by a byte stands for a
// value the fuzzer could not guess (a registered client's id and secret, its
// redirect URIs, a PKCE pair, the sign-in the input started, the code and
// tokens it was given), so whole sign-ins, and every wrong turn in them, are
// within reach. Google is played in process: it accepts one authorization
// code (naming the e-mail address signed in) and the tokens it issued for it,
// and refuses everything else; nothing leaves the process.
//
// What every input must keep:
//  - each endpoint answers only with the statuses it documents (never 500);
//    its refusals are {"error": <an OAuth error code>} and never cached;
//  - a redirect goes to our consent page, to Google, or to a redirect URI
//    registered for a client, never to an address only the input named;
//  - a registration that succeeds returns what it stored, within the bounds;
//  - registrations and sign-ins stay within their per-minute and unused caps
//    (each input runs in a minute of its own);
//  - the consent page escapes everything a client chose;
//  - an MCP caller admitted through a Google sign-in has an address in the
//    allowed domain.

#include "fuzz/harness/fuzz_input.hpp"
#include "caller_key/authentication_schema.hpp"
#include "credentials/scopes.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/config_service.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/errors.hpp"
#include "host/identity/token_service.hpp"
#include "host/logging.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "json/json.hpp"
#include "json/members.hpp"
#include "mcp_protocol/http_app.hpp"
#include "mcp_protocol/server.hpp"
#include "mcp_sign_in/google_sign_in.hpp"
#include "mcp_sign_in/google_token_verifier.hpp"
#include "mcp_sign_in/mcp_settings.hpp"
#include "mcp_sign_in/oauth_proxy.hpp"
#include "mcp_sign_in/oauth_root_routes.hpp"
#include "mcp_sign_in/oauth_store.hpp"
#include "mcp_sign_in/pkce.hpp"
#include "mcp_sign_in/vesk_token_verifier.hpp"
#include "utils/hex_digit.hpp"
#include "web/headers.hpp"
#include "web/request.hpp"
#include "web/target.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace vesk;
using mcp_sign_in::OAuthProxy;

constexpr std::string_view kBase = "https://mcp.example.test";
constexpr std::string_view kGoogleClientId = "vesk.apps.googleusercontent.com";
constexpr std::string_view kGoogleSecret = "google-secret";
constexpr std::array<std::string_view, 2> kStaticRedirects = {"http://127.0.0.1:33418/cb",
                                                              "https://app.example/cb?from=fuzz"};
// What the stand-in Google accepts: this code (the rest of it, when any, is
// the address that signs in) and the tokens it issued for it.
constexpr std::string_view kGoogleCode = "google-code";
constexpr std::string_view kGoogleAccess = "ya29.";
constexpr std::string_view kGoogleRefresh = "1//";
constexpr std::string_view kDefaultEmail = "ada@vesk.io";
// The platform credentials the stand-in key check accepts.
constexpr std::string_view kClientKey = "fuzz-client-key";
constexpr std::string_view kUserToken = "fuzz-user-token";

constexpr long kRegistrationsPerMinute = 3;
constexpr long kMaxUnused = 6;
constexpr long kAuthorizationsPerMinute = 4;
constexpr long kAllAuthorizationsPerMinute = 8;
constexpr std::array<std::string_view, 3> kAddresses = {"198.51.100.1", "198.51.100.2", "203.0.113.9"};

// Every input starts a minute after the last: rate windows start afresh and
// what an input left behind expires as it would.
std::atomic<std::int64_t> g_elapsed_seconds{0};
const auto g_system_start = std::chrono::system_clock::now();
const auto g_steady_start = std::chrono::steady_clock::now();

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = utils::hex_digit_value(text[i]);
    const int low = utils::hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// Google's token, token-info and user-info endpoints, answered in process.
class StandInGoogle final : public http::Client {
 public:
  http::Response perform(const http::Request& request) override {
    const auto* form = std::get_if<http::FormBody>(&request.body);
    const auto field = [form](std::string_view name) -> std::string {
      if (form == nullptr) return {};
      for (const auto& [key, value] : form->fields) {
        if (key == name) return value;
      }
      return {};
    };
    if (request.url == mcp_sign_in::kGoogleTokenEndpoint) {
      if (field("client_id") != kGoogleClientId || field("client_secret") != kGoogleSecret) {
        return answer(401, json::Object{{"error", "invalid_client"}});
      }
      const std::string grant = field("grant_type");
      std::optional<std::string> email;
      if (grant == "authorization_code" && field("code").starts_with(kGoogleCode) &&
          mcp_sign_in::pkce::is_well_formed(field("code_verifier"))) {
        email = field("code").substr(kGoogleCode.size());
        if (email->empty()) email = std::string(kDefaultEmail);
      } else if (grant == "refresh_token" && field("refresh_token").starts_with(kGoogleRefresh)) {
        email = unhex(std::string_view(field("refresh_token")).substr(kGoogleRefresh.size()));
      }
      if (!email) return answer(400, json::Object{{"error", "invalid_grant"}});
      return answer(200, json::Object{{"access_token", std::string(kGoogleAccess) + host::crypto::to_hex(*email)},
                                      {"refresh_token", std::string(kGoogleRefresh) + host::crypto::to_hex(*email)},
                                      {"expires_in", 3599},
                                      {"token_type", "Bearer"}});
    }
    if (request.url == mcp_sign_in::GoogleTokenVerifier::kTokenInfoUrl) {
      const auto email = email_of(field("access_token"));
      if (!email) return answer(400, json::Object{{"error", "invalid_token"}});
      return answer(200, json::Object{{"aud", kGoogleClientId},
                                      {"scope", credentials::join_scopes(mcp_sign_in::google_required_scopes())},
                                      {"expires_in", "3599"},
                                      {"sub", "10001"},
                                      {"email", *email},
                                      {"email_verified", "true"}});
    }
    if (request.url == mcp_sign_in::GoogleTokenVerifier::kUserInfoUrl) {
      const std::string authorization = request.headers.get("authorization").value_or("");
      const auto email = authorization.starts_with("Bearer ") ? email_of(authorization.substr(7)) : std::nullopt;
      if (!email) return answer(401, json::Object{{"error", "invalid_token"}});
      return answer(200, json::Object{{"sub", "10001"}, {"email", *email}, {"email_verified", true}});
    }
    // Nothing else is ever asked; were it, it would not leave the process.
    throw http::TransportError("the stand-in Google knows no " + request.url);
  }

 private:
  static std::optional<std::string> email_of(std::string_view token) {
    if (!token.starts_with(kGoogleAccess)) return std::nullopt;
    return unhex(token.substr(kGoogleAccess.size()));
  }
  static http::Response answer(int status, const json::Object& body) {
    http::Response response;
    response.status = status;
    response.headers.set("Content-Type", "application/json");
    response.body = json::dump(body);
    return response;
  }
};

// The platform's key check and user tokens: one client key, one user token.
class StandInKeyCheck final : public caller_key::AuthenticationSchema, public host::identity::VerifyTokenService {
 public:
  bool is_authenticated(const caller_key::HttpHeaders& headers, bool /*only_whitelisted*/) const override {
    return headers.get_header("x-api-key") == kClientKey;
  }
  caller_key::AuthenticatedKey verify_authenticated(const caller_key::HttpHeaders& headers,
                                                    bool only_whitelisted) const override {
    if (!is_authenticated(headers, only_whitelisted)) throw host::UnauthorizedException("Invalid API key");
    return {};
  }
  std::string verify_token_and_get_user_id(std::string_view api_key, std::string_view access_token) const override {
    if (api_key != kClientKey || access_token != kUserToken) throw host::UnauthorizedException("Invalid token.");
    return "user-1";
  }
  std::string verify_client_token(const host::identity::ClientModel& /*client*/,
                                  std::string_view access_token) const override {
    if (access_token != kUserToken) throw host::UnauthorizedException("Invalid token.");
    return "user-1";
  }
};

struct StaticClient {
  mcp_sign_in::RegisteredClient client;
  std::string secret;
};

struct Setup {
  std::shared_ptr<host::MemoryCache> cache;
  std::shared_ptr<host::MemoryCache> lasting;
  std::unique_ptr<host::crypto::EncryptionManager> encryption;
  std::unique_ptr<host::ConfigService> config;
  std::shared_ptr<StandInKeyCheck> key_check;
  std::shared_ptr<mcp_sign_in::VeskOAuthProxy> proxy;
  std::shared_ptr<web::App> root;
  // Reads what the proxy stored, as another server of the deployment would.
  std::unique_ptr<mcp_sign_in::OAuthStore> store;
  StaticClient public_client;
  StaticClient confidential_client;
  std::string verifier;
  // Registrations no token was granted to, newest last.
  std::deque<std::string> unused;
};

web::Response send(const Setup& s, std::string method, std::string_view target, web::Headers headers,
                   std::string body, std::string_view address) {
  if (!headers.contains("host")) headers.add("host", "mcp.example.test");
  if (!body.empty()) headers.add("content-length", std::to_string(body.size()));
  web::Request request = web::make_request(std::move(method), target, std::move(headers), std::move(body));
  request.remote_address = std::string(address);
  request.scheme = "https";
  return s.root->dispatch(request);
}

StaticClient register_static(const Setup& s, const char* method) {
  json::Array uris;
  for (const auto uri : kStaticRedirects) uris.emplace_back(uri);
  const json::Object metadata{
      {"redirect_uris", uris}, {"token_endpoint_auth_method", method}, {"client_name", "Fuzz <Client>"}};
  const auto answer =
      send(s, "POST", "/register", {{"content-type", "application/json"}}, json::dump(metadata), "192.0.2.1");
  FUZZ_CHECK(answer.status == 201);
  const auto body = answer.json_body();
  StaticClient registered;
  registered.client = *s.store->get_client(json::text_member(body.get_object(), "client_id"));
  registered.secret = json::text_member(body.get_object(), "client_secret");
  // In use from the start, so later registrations never make it go.
  registered.client.in_use = true;
  return registered;
}

Setup& setup() {
  static Setup* const instance = [] {
    host::configure_logging("off");
    auto* s = new Setup;
    const auto steady_now = [] { return g_steady_start + std::chrono::seconds(g_elapsed_seconds.load()); };
    s->cache = std::make_shared<host::MemoryCache>(host::MemoryCacheOptions{.max_bytes = 32U << 20, .now = steady_now});
    s->lasting =
        std::make_shared<host::MemoryCache>(host::MemoryCacheOptions{.max_bytes = 64U << 20, .now = steady_now});
    s->encryption = std::make_unique<host::crypto::EncryptionManager>(std::string(32, 'k'));
    s->config = std::make_unique<host::ConfigService>(std::map<std::string, std::string>{}, false);
    s->key_check = std::make_shared<StandInKeyCheck>();
    s->store = std::make_unique<mcp_sign_in::OAuthStore>(s->cache, *s->encryption, s->lasting);

    mcp_sign_in::McpSettings settings{std::string(kGoogleClientId), std::string(kGoogleSecret), std::string(kBase)};
    settings.oauth_registrations_per_minute = kRegistrationsPerMinute;
    settings.oauth_max_unused_registrations = kMaxUnused;
    settings.oauth_authorizations_per_minute = kAuthorizationsPerMinute;
    settings.oauth_all_authorizations_per_minute = kAllAuthorizationsPerMinute;
    s->proxy = mcp_sign_in::make_google_sign_in(
        settings,
        mcp_sign_in::GoogleSignInServices{
            .http = std::make_shared<StandInGoogle>(),
            .cache = s->cache,
            .encryption = *s->encryption,
            .config = *s->config,
            .lasting_cache = s->lasting,
            .clock = [] { return g_system_start + std::chrono::seconds(g_elapsed_seconds.load()); }});
    FUZZ_CHECK(s->proxy != nullptr);
    s->proxy->vesk_token_verifier()->set_authentication_schema(s->key_check);
    s->proxy->vesk_token_verifier()->set_verify_token_service(s->key_check.get());

    // As the MCP handler assembles them: the central OAuth application copied
    // to the root, one plugin mounted, the root's own routes.
    const mcp_protocol::OriginPolicy origins({std::string(kBase)});
    auto oauth_server = std::make_shared<mcp_protocol::Server>("vesk_oauth", s->proxy);
    auto oauth_app = mcp_protocol::make_http_app(oauth_server, {.endpoint_path = "", .origins = origins});
    auto demo = std::make_shared<mcp_protocol::Server>("vesk_demo", s->proxy);
    demo->add_tool(mcp_protocol::Tool{"whoami", "Who is calling.", json::Object{{"type", "object"}}, std::nullopt,
                                      [](mcp_protocol::Context& ctx, const json::Object&) -> json::Value {
                                        return ctx.access_token() ? json::Value(ctx.access_token()->claims)
                                                                  : json::Value(nullptr);
                                      }});
    mcp_sign_in::McpApps apps;
    apps.put("demo", mcp_protocol::make_http_app(demo, {.endpoint_path = "/mcp", .origins = origins}));
    s->root = std::make_shared<web::App>();
    mcp_sign_in::install_oauth_root_routes(*s->root, apps, oauth_app, std::string(kBase));
    s->root->mount("/demo", *apps.find("demo"));

    s->public_client = register_static(*s, "none");
    s->confidential_client = register_static(*s, "client_secret_basic");
    s->verifier = std::string(43, 'v');
    return s;
  }();
  return *instance;
}

// --- the input ---------------------------------------------------------------

// What the requests of one input learnt from the answers so far.
struct Flow {
  std::string txn_id;
  std::string csrf_token;
  std::string code;
  std::string access_token;
  std::string refresh_token;
  std::string client_id;
  std::string client_secret;
  // Redirect URIs a client may be sent to: the static clients' and those
  // registered by this input.
  std::set<std::string> redirect_uris;
  std::map<std::string_view, long> registrations;
  std::map<std::string_view, long> authorizations;
  long all_authorizations = 0;
};

enum class Encoding { raw, url };

// `piece` with each marker (0x1c and a selector byte) replaced by its value.
std::string fill(const Setup& s, const Flow& flow, std::string_view piece, Encoding encoding) {
  std::string out;
  const std::string expanded = expand_repeats(piece);
  std::string_view rest = expanded;
  while (!rest.empty()) {
    const auto at = rest.find('\x1c');
    if (at == std::string_view::npos || at + 1 >= rest.size()) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, at));
    std::string value;
    switch (static_cast<unsigned char>(rest[at + 1]) % 20) {
      case 0: value = s.public_client.client.client_id; break;
      case 1: value = s.confidential_client.client.client_id; break;
      case 2: value = s.confidential_client.secret; break;
      case 3: value = kStaticRedirects[0]; break;
      case 4: value = kStaticRedirects[1]; break;
      case 5: value = s.verifier; break;
      case 6: value = mcp_sign_in::pkce::s256_challenge(s.verifier); break;
      case 7: value = flow.txn_id; break;
      case 8: value = flow.csrf_token; break;
      case 9: value = flow.code; break;
      case 10: value = flow.access_token; break;
      case 11: value = flow.refresh_token; break;
      case 12: value = kGoogleCode; break;
      case 13: value = flow.client_id; break;
      case 14: value = flow.client_secret; break;
      case 15: value = kBase; break;
      case 16: value = kClientKey; break;
      case 17: value = kUserToken; break;
      case 18: value = std::string(OAuthProxy::kCsrfCookie) + "_" + flow.txn_id + "=" + flow.csrf_token; break;
      default:
        value = "Basic " + host::crypto::base64_encode(s.confidential_client.client.client_id + ":" +
                                                       s.confidential_client.secret);
        break;
    }
    out += encoding == Encoding::url ? web::percent_encode(value) : value;
    rest.remove_prefix(at + 2);
  }
  return out;
}

enum class Endpoint { registration, authorize, consent, consent_submit, callback, token, metadata, mcp, forwarded };

// The error codes the sign-in answers with, in JSON or in a redirect.
bool is_oauth_error(std::string_view code) {
  static const std::set<std::string_view> kCodes = {
      "invalid_request",         "invalid_client", "invalid_grant",         "unsupported_grant_type",
      "invalid_scope",           "access_denied",  "server_error",          "unsupported_response_type",
      "invalid_client_metadata", "invalid_redirect_uri"};
  return kCodes.contains(code);
}

std::optional<json::Object> json_object(const web::Response& answer) {
  try {
    json::Value value = json::parse(answer.body);
    if (value.is_object()) return std::move(value.get_object());
  } catch (const json::ParseError&) {
  }
  return std::nullopt;
}

std::string query_value(std::string_view url, std::string_view name) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return {};
  return web::parse_query(url.substr(question + 1)).value_or(name, "");
}

bool status_allowed(Endpoint endpoint, int status) {
  const auto in = [status](std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), status) != allowed.end();
  };
  switch (endpoint) {
    case Endpoint::registration: return in({201, 400, 413, 429});
    case Endpoint::authorize: return in({302, 400, 429});
    case Endpoint::consent: return in({200, 400});
    case Endpoint::consent_submit: return in({302, 400, 403});
    case Endpoint::callback: return in({302, 400, 403});
    case Endpoint::token: return in({200, 400, 401});
    case Endpoint::metadata: return in({200, 404});
    case Endpoint::mcp: return in({200, 202, 400, 401, 403, 413});
    case Endpoint::forwarded: return in({200, 302, 400, 401, 403, 404, 429});
  }
  return false;
}

// Refusals of the OAuth endpoints. A form the web layer cannot read
// (multipart) is refused by it, with {"detail"}.
void check_refusal(Endpoint endpoint, const web::Response& answer) {
  const auto body = json_object(answer);
  FUZZ_CHECK(body.has_value());
  if (endpoint == Endpoint::mcp) return;
  if (body->contains("detail")) {
    FUZZ_CHECK(answer.status == 400 || endpoint == Endpoint::metadata || endpoint == Endpoint::forwarded);
    return;
  }
  const std::string error = json::text_member(*body, "error");
  if (endpoint == Endpoint::metadata || endpoint == Endpoint::forwarded) {
    if (answer.status == 404) return;  // {"error": message} of the root routes: no plugin there
  }
  FUZZ_CHECK(is_oauth_error(error));
  FUZZ_CHECK(answer.headers.value_or("cache-control", "") == "no-store");
  if (answer.status == 429) FUZZ_CHECK(answer.headers.contains("retry-after"));
}

// Whatever a client chose shows on the consent page only as text.
void check_consent_page(const std::string& page) {
  const auto text_between = [&page](std::string_view open, std::string_view close) {
    const auto start = page.find(open);
    FUZZ_CHECK(start != std::string::npos);
    const auto end = page.find(close, start + open.size());
    FUZZ_CHECK(end != std::string::npos);
    return std::string_view(page).substr(start + open.size(), end - start - open.size());
  };
  const auto plain = [](std::string_view text) { return text.find_first_of("<>\"'") == std::string_view::npos; };
  FUZZ_CHECK(plain(text_between("<strong>", "</strong>")));
  FUZZ_CHECK(plain(text_between("<code>", "</code>")));
  std::string_view rest = text_between("<ul>", "</ul>");
  while (!rest.empty()) {
    FUZZ_CHECK(rest.starts_with("<li>"));
    const auto end = rest.find("</li>");
    FUZZ_CHECK(end != std::string_view::npos && plain(rest.substr(4, end - 4)));
    rest.remove_prefix(end + 5);
  }
  std::size_t inputs = 0;
  for (auto at = page.find("<input"); at != std::string::npos; at = page.find("<input", at + 1)) ++inputs;
  FUZZ_CHECK(inputs == 2);
}

// A redirect goes to our consent page, to Google, or back to a registered
// client with a code or an error.
void check_redirect(Endpoint endpoint, const web::Response& answer, Flow& flow) {
  const std::string location = answer.headers.value_or("location", "");
  FUZZ_CHECK(answer.headers.value_or("cache-control", "") == "no-store");
  const std::string consent = std::string(kBase) + std::string(OAuthProxy::kConsentPath) + "?txn_id=";
  if (location.starts_with(consent)) {
    FUZZ_CHECK(endpoint == Endpoint::authorize || endpoint == Endpoint::forwarded);
    flow.txn_id = location.substr(consent.size());
    return;
  }
  if (location.starts_with(std::string(mcp_sign_in::kGoogleAuthorizationEndpoint) + "?")) {
    FUZZ_CHECK(endpoint == Endpoint::consent_submit || endpoint == Endpoint::forwarded);
    FUZZ_CHECK(query_value(location, "client_id") == kGoogleClientId);
    FUZZ_CHECK(query_value(location, "redirect_uri") == std::string(kBase) + "/callback");
    return;
  }
  // What was added to the registered address: its query goes on after it.
  std::optional<web::Params> added;
  for (const auto& uri : flow.redirect_uris) {
    if (!location.starts_with(uri)) continue;
    std::string_view after = std::string_view(location).substr(uri.size());
    const bool open_query = uri.ends_with('?') || uri.ends_with('&');
    const char joiner = uri.find('?') == std::string::npos ? '?' : '&';
    if (!open_query) {
      if (after.empty() || after.front() != joiner) continue;
      after.remove_prefix(1);
    }
    added = web::parse_query(after);
    break;
  }
  FUZZ_CHECK(added.has_value());
  const std::string code = added->value_or("code", "");
  const std::string error = added->value_or("error", "");
  FUZZ_CHECK(code.empty() != error.empty());
  FUZZ_CHECK(error.empty() || is_oauth_error(error));
  if (!code.empty()) {
    FUZZ_CHECK(endpoint == Endpoint::callback || endpoint == Endpoint::forwarded);
    flow.code = code;
  }
}

// What registration issues or rewrites; every other member is kept as sent.
const std::set<std::string_view> kIssuedMembers = {
    "client_id",     "client_secret",  "client_id_issued_at",        "client_secret_expires_at", "redirect_uris",
    "grant_types",   "response_types", "token_endpoint_auth_method", "scope"};

// What a successful registration answered is what it asked for, within the
// bounds, and what was stored.
void check_registration(Setup& s, const std::string& request_body, const web::Response& answer, Flow& flow) {
  FUZZ_CHECK(request_body.size() <= mcp_sign_in::kMaxRegistrationBytes);
  const json::Object asked = json::parse(request_body).get_object();
  const auto body = json_object(answer);
  FUZZ_CHECK(body.has_value());
  FUZZ_CHECK(answer.headers.value_or("cache-control", "") == "no-store");
  const std::string client_id = json::text_member(*body, "client_id");
  FUZZ_CHECK(!client_id.empty());
  const auto* uris = body->if_contains("redirect_uris");
  FUZZ_CHECK(uris != nullptr && uris->is_array() && asked.if_contains("redirect_uris") != nullptr);
  FUZZ_CHECK(*uris == *asked.if_contains("redirect_uris"));
  FUZZ_CHECK(!uris->get_array().empty() && uris->get_array().size() <= mcp_sign_in::kMaxRedirectUris);
  for (const auto& uri : uris->get_array()) {
    FUZZ_CHECK(uri.is_string() && uri.get_string().size() <= mcp_sign_in::kMaxRedirectUriLength);
  }
  for (const auto* name : {"client_name", "client_uri", "logo_uri", "tos_uri", "policy_uri"}) {
    const auto* value = body->if_contains(name);
    FUZZ_CHECK(value == nullptr || !value->is_string() ||
               value->get_string().size() <= mcp_sign_in::kMaxClientNameLength);
  }
  for (const auto& member : asked) {
    if (kIssuedMembers.contains(member.key())) continue;
    const auto* returned = body->if_contains(member.key());
    FUZZ_CHECK(returned != nullptr && *returned == member.value());
  }
  const std::string method = json::text_member(*body, "token_endpoint_auth_method");
  const std::string secret = json::text_member(*body, "client_secret");
  FUZZ_CHECK(method == "none" || method == "client_secret_post" || method == "client_secret_basic");
  FUZZ_CHECK(secret.empty() == (method == "none"));

  const auto stored = s.store->get_client(client_id);
  FUZZ_CHECK(stored.has_value() && !stored->in_use);
  json::Object shown = *body;
  shown.erase("client_secret");
  shown.erase("client_secret_expires_at");
  FUZZ_CHECK(json::Value(stored->metadata) == json::Value(shown));
  FUZZ_CHECK(stored->token_endpoint_auth_method == method);
  FUZZ_CHECK(stored->client_secret_hash == (secret.empty() ? std::string() : host::crypto::sha256_hex(secret)));
  std::vector<std::string> uri_texts;
  for (const auto& uri : uris->get_array()) uri_texts.emplace_back(uri.get_string());
  FUZZ_CHECK(stored->redirect_uris == uri_texts);

  flow.client_id = client_id;
  flow.client_secret = secret;
  flow.redirect_uris.insert(uri_texts.begin(), uri_texts.end());
  s.unused.push_back(client_id);
  while (s.unused.size() > static_cast<std::size_t>(kMaxUnused) + 4) s.unused.pop_front();
}

// One MCP call let through: a Google identity lies in the allowed domain.
void check_mcp_caller(const web::Response& answer) {
  const auto body = json_object(answer);
  if (!body) return;
  const auto* result = body->if_contains("result");
  if (result == nullptr || !result->is_object()) return;
  const auto* content = result->get_object().if_contains("content");
  if (content == nullptr || !content->is_array() || content->get_array().empty()) return;
  const auto& first = content->get_array().front();
  if (!first.is_object()) return;
  json::Value claims;
  try {
    claims = json::parse(json::text_member(first.get_object(), "text"));
  } catch (const json::ParseError&) {
    return;
  }
  if (!claims.is_object()) return;
  if (json::text_member(claims.get_object(), "authenticated_via") == "vesk") {
    FUZZ_CHECK(json::text_member(claims.get_object(), "api_key") == kClientKey);
    return;
  }
  std::string email = json::text_member(claims.get_object(), "email");
  const auto first_kept = email.find_first_not_of(" \t\r\n\f\v");
  FUZZ_CHECK(first_kept != std::string::npos);
  email = email.substr(first_kept, email.find_last_not_of(" \t\r\n\f\v") - first_kept + 1);
  const auto at = email.rfind('@');
  FUZZ_CHECK(at != std::string::npos && web::iequals(email.substr(at + 1), "vesk.io"));
}

void run_request(Setup& s, Flow& flow, std::string_view data) {
  if (data.empty()) return;
  const auto selector = static_cast<unsigned char>(data[0]);
  const auto piece = pieces(data.substr(1), 3);
  const std::string_view first = piece[0], second = piece[1], third = piece[2];
  const std::string_view address = kAddresses[(selector >> 4) % kAddresses.size()];
  // The plugin's own copy of the routes, or the root's.
  const std::string prefix = (selector & 0x80) != 0 ? "/demo" : "";
  const auto form_type = [&](std::string_view given) {
    return given.empty() ? std::string("application/x-www-form-urlencoded") : fill(s, flow, given, Encoding::raw);
  };

  Endpoint endpoint{};
  std::string method = "GET";
  std::string target;
  std::string body;
  web::Headers headers;
  // A form posted to `path`, with the second piece as the header `extra` when given.
  const auto form_post = [&](Endpoint posted_to, std::string_view path, std::string_view extra) {
    endpoint = posted_to;
    method = "POST";
    target = prefix + std::string(path);
    body = fill(s, flow, first, Encoding::url);
    headers.add("content-type", form_type(third));
    if (!second.empty()) headers.add(std::string(extra), fill(s, flow, second, Encoding::raw));
  };
  switch (selector % 12) {
    case 0:
      endpoint = Endpoint::registration;
      method = "POST";
      target = prefix + "/register";
      body = fill(s, flow, first, Encoding::raw);
      headers.add("content-type", "application/json");
      break;
    case 1:
      endpoint = Endpoint::authorize;
      target = prefix + "/authorize?" + fill(s, flow, first, Encoding::url);
      break;
    case 2:
      endpoint = Endpoint::authorize;
      method = "POST";
      target = prefix + "/authorize?" + fill(s, flow, second, Encoding::url);
      body = fill(s, flow, first, Encoding::url);
      headers.add("content-type", form_type(third));
      break;
    case 3:
      endpoint = Endpoint::consent;
      target = prefix + "/consent?" + fill(s, flow, first, Encoding::url);
      break;
    case 4: form_post(Endpoint::consent_submit, "/consent/submit", "cookie"); break;
    case 5:
    case 6:
      endpoint = Endpoint::callback;
      method = selector % 12 == 5 ? "GET" : "POST";
      target = prefix + "/callback?" + fill(s, flow, first, Encoding::url);
      body = fill(s, flow, third, Encoding::url);
      if (method == "POST") headers.add("content-type", "application/x-www-form-urlencoded");
      if (!second.empty()) headers.add("cookie", fill(s, flow, second, Encoding::raw));
      break;
    case 7:
    case 8: form_post(Endpoint::token, "/token", "authorization"); break;
    case 9:
      endpoint = Endpoint::metadata;
      target = prefix + (first.empty() ? "/.well-known/oauth-authorization-server"
                                       : "/.well-known/oauth-protected-resource/" + fill(s, flow, first, Encoding::url) +
                                             "?" + fill(s, flow, second, Encoding::url));
      break;
    case 10: {
      endpoint = Endpoint::mcp;
      method = "POST";
      target = "/demo/mcp";
      const json::Object call{{"jsonrpc", "2.0"},
                              {"id", 1},
                              {"method", "tools/call"},
                              {"params", json::Object{{"name", "whoami"}, {"arguments", json::Object{}}}}};
      body = third.empty() ? json::dump(call) : fill(s, flow, third, Encoding::raw);
      headers.add("content-type", "application/json");
      headers.add("accept", "application/json, text/event-stream");
      if (!first.empty()) headers.add("authorization", fill(s, flow, first, Encoding::raw));
      if (!second.empty()) headers.add("x-api-key", fill(s, flow, second, Encoding::raw));
      break;
    }
    default: {
      // A root-level post that names its plugin only in the Referer.
      static constexpr std::array<std::string_view, 4> kForwarded = {"/consent/submit", "/authorize", "/token",
                                                                     "/callback"};
      endpoint = Endpoint::forwarded;
      method = "POST";
      target = std::string(kForwarded[(selector >> 4) % kForwarded.size()]);
      body = fill(s, flow, second, Encoding::url);
      headers.add("content-type", "application/x-www-form-urlencoded");
      headers.add("referer", fill(s, flow, first, Encoding::raw));
      if (!third.empty()) headers.add("cookie", fill(s, flow, third, Encoding::raw));
      break;
    }
  }

  const std::string sent_body = body;
  const web::Response answer = send(s, method, target, std::move(headers), std::move(body), address);
  FUZZ_CHECK(answer.status != 500);
  FUZZ_CHECK(status_allowed(endpoint, answer.status));
  if (answer.status >= 400) {
    check_refusal(endpoint, answer);
    if (endpoint == Endpoint::mcp && (answer.status == 401 || answer.status == 403)) {
      const std::string challenge = answer.headers.value_or("www-authenticate", "");
      FUZZ_CHECK(challenge.starts_with("Bearer error=\""));
      FUZZ_CHECK(challenge.find("resource_metadata=\"" + std::string(kBase) +
                                "/.well-known/oauth-protected-resource") != std::string::npos);
    }
    return;
  }
  if (answer.status == 302 || answer.status == 303) {
    check_redirect(endpoint, answer, flow);
    if (answer.headers.value_or("location", "").starts_with(std::string(kBase) + "/consent?")) {
      ++flow.authorizations[address];
      ++flow.all_authorizations;
    }
    return;
  }
  switch (endpoint) {
    case Endpoint::registration:
      FUZZ_CHECK(answer.status == 201);
      check_registration(s, sent_body, answer, flow);
      ++flow.registrations[address];
      break;
    case Endpoint::consent: {
      check_consent_page(answer.body);
      FUZZ_CHECK(answer.headers.value_or("x-frame-options", "") == "DENY");
      const std::string marker = "name=\"csrf_token\" value=\"";
      const auto at = answer.body.find(marker);
      FUZZ_CHECK(at != std::string::npos);
      flow.csrf_token = answer.body.substr(at + marker.size(), answer.body.find('"', at + marker.size()) -
                                                                   (at + marker.size()));
      break;
    }
    case Endpoint::token:
    case Endpoint::forwarded: {
      const auto tokens = json_object(answer);
      FUZZ_CHECK(tokens.has_value());
      if (!tokens->contains("access_token")) break;
      FUZZ_CHECK(json::text_member(*tokens, "token_type") == "Bearer");
      FUZZ_CHECK(answer.headers.value_or("cache-control", "") == "no-store");
      const auto* expires_in = tokens->if_contains("expires_in");
      FUZZ_CHECK(expires_in != nullptr && expires_in->is_int64() && expires_in->get_int64() > 0);
      flow.access_token = json::text_member(*tokens, "access_token");
      flow.refresh_token = json::text_member(*tokens, "refresh_token");
      break;
    }
    case Endpoint::mcp: check_mcp_caller(answer); break;
    default: break;
  }
}

}  // namespace

void fuzz_input(std::string_view data) {
  Setup& s = setup();
  // A minute of its own; the static clients stay known as clients in use do.
  g_elapsed_seconds += 61;
  s.store->put_client(s.public_client.client, std::chrono::hours(24 * 30));
  s.store->put_client(s.confidential_client.client, std::chrono::hours(24 * 30));

  Flow flow;
  flow.redirect_uris.insert(kStaticRedirects.begin(), kStaticRedirects.end());
  while (!data.empty()) {
    const auto end = data.find('\x1e');
    run_request(s, flow, data.substr(0, end));
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
  }

  for (const auto& [address, count] : flow.registrations) FUZZ_CHECK(count <= kRegistrationsPerMinute);
  for (const auto& [address, count] : flow.authorizations) FUZZ_CHECK(count <= kAuthorizationsPerMinute);
  FUZZ_CHECK(flow.all_authorizations <= kAllAuthorizationsPerMinute);
  // Of the newest registrations, those no token was granted to stay within the cap.
  long unused = 0;
  for (const auto& client_id : s.unused) {
    const auto client = s.store->get_client(client_id);
    if (client && !client->in_use) ++unused;
  }
  FUZZ_CHECK(unused <= kMaxUnused);
}
