#include "mcp_sign_in/oauth_proxy.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <utility>

#include "credentials/scopes.hpp"
#include "credentials/token_lifetime.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "host/crypto/random.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/requester_scope.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "json/members.hpp"
#include "mcp_sign_in/consent_page.hpp"
#include "mcp_sign_in/pkce.hpp"
#include "mcp_sign_in/token_refused.hpp"
#include "web/body.hpp"
#include "web/response.hpp"
#include "web/target.hpp"

namespace vesk::mcp_sign_in {
namespace {

constexpr std::string_view kResourceMetadataPath = "/.well-known/oauth-protected-resource";
const std::vector<std::string> kSupportedGrantTypes = {"authorization_code", "refresh_token"};
const std::vector<std::string> kSupportedAuthMethods = {"client_secret_post", "client_secret_basic", "none"};

web::Headers no_store() { return web::Headers{{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}}; }

// How long Google's token endpoint is given to answer.
constexpr std::chrono::seconds kUpstreamTimeout{10};

// How long one refresh may hold its token's claim: past the detached step's
// limit, so a claim outlives its holder only when that server died.
constexpr std::chrono::seconds kRefreshClaimTtl = host::runtime::kDetachedStepLimit + std::chrono::seconds(15);

// Google could not answer now; the presented grant holds, and the same request
// may pass later.
OAuthError temporarily_unavailable(std::string description, const http::TokenFailure& failure) {
  return OAuthError(503, "temporarily_unavailable", std::move(description),
                    {{"Retry-After", failure.retry_after_value()}});
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

json::Array to_array(const std::vector<std::string>& items) {
  json::Array array;
  for (const auto& item : items) array.emplace_back(item);
  return array;
}

// A list of texts, or the default when the member is absent; anything else
// is the client's mistake.
std::vector<std::string> text_list(const json::Object& object, std::string_view name,
                                   std::vector<std::string> fallback) {
  const auto* value = object.if_contains(name);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_array()) throw OAuthError(400, "invalid_client_metadata", std::string(name) + " must be a list");
  std::vector<std::string> items;
  for (const auto& item : value->get_array()) {
    if (!item.is_string()) {
      throw OAuthError(400, "invalid_client_metadata", std::string(name) + " must hold only texts");
    }
    items.emplace_back(item.get_string());
  }
  return items;
}

// An absolute URI without fragment, and not one that runs code in a browser.
bool is_acceptable_redirect_uri(std::string_view uri) {
  const auto parsed = boost::urls::parse_absolute_uri(uri);
  if (!parsed || parsed->has_fragment()) return false;
  const std::string scheme = web::ascii_lower(parsed->scheme());
  return scheme != "javascript" && scheme != "data" && scheme != "vbscript" && scheme != "file";
}

// Query parameters, with a posted form's fields taking precedence.
web::Params request_params(const web::Request& request) {
  web::Params params = request.query_params;
  if (request.method == "POST") {
    for (const auto& [name, value] : web::read_form(request).fields) params.add(name, value);
  }
  return params;
}

std::string param(const web::Params& params, std::string_view name) { return params.value_or(name, ""); }

web::Response redirect_to_client(const std::string& redirect_uri, http::Params params) {
  return web::redirect_response(http::append_query(redirect_uri, params), 302, no_store());
}

web::Response redirect_with_error(const AuthorizationTransaction& transaction, std::string error,
                                  std::string description) {
  http::Params params{{"error", std::move(error)}, {"error_description", std::move(description)}};
  if (!transaction.state.empty()) params.emplace_back("state", transaction.state);
  return redirect_to_client(transaction.redirect_uri, std::move(params));
}

std::string csrf_cookie_name(std::string_view txn_id) {
  return std::string(OAuthProxy::kCsrfCookie) + "_" + std::string(txn_id);
}

// A quoted-string parameter of WWW-Authenticate; our texts never need escapes,
// but a stray quote must not end the value early.
std::string quoted(std::string_view text) {
  std::string value(text);
  std::replace(value.begin(), value.end(), '"', '\'');
  return "\"" + value + "\"";
}

// The answer of a refused MCP request: what to do next is in WWW-Authenticate.
class BearerChallenge final : public web::ErrorAnswer {
 public:
  BearerChallenge(int status, std::string error, std::string description, std::string resource_metadata,
                  std::string scope = {})
      : web::ErrorAnswer(description),
        status_(status),
        error_(std::move(error)),
        description_(std::move(description)),
        resource_metadata_(std::move(resource_metadata)),
        scope_(std::move(scope)) {}

  [[nodiscard]] web::Response to_response() const override {
    std::string challenge = "Bearer error=" + quoted(error_) + ", error_description=" + quoted(description_);
    if (!scope_.empty()) challenge += ", scope=" + quoted(scope_);
    challenge += ", resource_metadata=" + quoted(resource_metadata_);
    web::Headers headers = no_store();
    headers.set("WWW-Authenticate", challenge);
    return web::json_response(json::Object{{"error", error_}, {"error_description", description_}}, status_,
                              std::move(headers));
  }

 private:
  int status_;
  std::string error_;
  std::string description_;
  std::string resource_metadata_;
  std::string scope_;
};

// Refuses a count past its limit in a minute: counted at `point`, 429 with
// `retry`, saying "Too many <what> (<SETTING> = <limit> a minute<whose>)".
[[noreturn]] void refuse_too_many_a_minute(const std::string& what, host::runtime::ShedAt point, std::int64_t limit,
                                           web::Headers retry, const std::string& whose = "") {
  host::runtime::shedding_point(point).count_refusal();
  throw OAuthError(429, "invalid_request",
                   "Too many " + what + " (" + host::runtime::named_bound(point, static_cast<std::size_t>(limit)) +
                       " a minute" + whose + "); try again later",
                   std::move(retry));
}

}  // namespace

OAuthError::OAuthError(int status, std::string error, std::string description, web::Headers headers)
    : web::ErrorAnswer(description), status_(status), error_(std::move(error)), headers_(std::move(headers)) {}

web::Response OAuthError::to_response() const {
  web::Headers headers = no_store();
  for (const auto& [name, value] : headers_) headers.set(name, value);
  return web::json_response(json::Object{{"error", error_}, {"error_description", what()}}, status_,
                            std::move(headers));
}

OAuthProxy::OAuthProxy(OAuthProxySettings settings, std::shared_ptr<mcp_protocol::TokenVerifier> token_verifier,
                       OAuthProxyServices services)
    : settings_(std::move(settings)),
      token_verifier_(std::move(token_verifier)),
      services_(std::move(services)),
      store_(services_.cache, services_.encryption, services_.lasting_cache),
      client_registration_options_(ClientRegistrationOptions{{}, settings_.valid_scopes}) {
  while (!settings_.base_url.empty() && settings_.base_url.back() == '/') settings_.base_url.pop_back();
  if (!token_verifier_) throw std::invalid_argument("the OAuth proxy needs a token verifier");
  if (!services_.http || !services_.cache)
    throw std::invalid_argument("the OAuth proxy needs an HTTP client and a cache");
  // Listed with every other place that turns work away (0: no limit).
  const auto bound = [](std::int64_t limit) { return static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)); };
  host::runtime::shedding_point(host::runtime::ShedAt::oauth_registration_bytes).set_bound(kMaxRegistrationBytes);
  host::runtime::shedding_point(host::runtime::ShedAt::oauth_registrations)
      .set_bound(bound(settings_.registrations_per_minute));
  host::runtime::shedding_point(host::runtime::ShedAt::oauth_authorizations_per_peer)
      .set_bound(bound(settings_.authorizations_per_minute));
  host::runtime::shedding_point(host::runtime::ShedAt::oauth_authorizations)
      .set_bound(bound(settings_.all_authorizations_per_minute));
}

OAuthProxy::~OAuthProxy() = default;

std::int64_t OAuthProxy::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(services_.clock().time_since_epoch()).count();
}

std::vector<web::Middleware> OAuthProxy::get_middleware() const { return {}; }

void OAuthProxy::install(web::App& app) {
  for (auto& middleware : get_middleware()) app.use(std::move(middleware));
  const std::shared_ptr<OAuthProxy> self = shared_from_this();
  web::RouteOptions hidden;
  hidden.include_in_schema = false;
  app.get(
      "/.well-known/oauth-authorization-server",
      [self](web::Request& r) { return self->handle_authorization_server_metadata(r); }, hidden);
  app.get(
      std::string(kResourceMetadataPath),
      [self](web::Request& r) { return self->handle_protected_resource_metadata(r); }, hidden);
  app.get(
      std::string(kResourceMetadataPath) + "/{resource_path:path}",
      [self](web::Request& r) { return self->handle_protected_resource_metadata(r); }, hidden);
  app.post(
      "/register", [self](web::Request& r) { return self->handle_register(r); }, hidden);
  app.add_route(
      "/authorize", {"GET", "POST"}, [self](web::Request& r) { return self->handle_authorize(r); }, hidden);
  app.get(
      std::string(kConsentPath), [self](web::Request& r) { return self->handle_consent(r); }, hidden);
  app.post(
      std::string(kConsentSubmitPath), [self](web::Request& r) { return self->handle_consent_submit(r); }, hidden);
  app.add_route(
      std::string(kCallbackPath), {"GET", "POST"}, [self](web::Request& r) { return self->handle_callback(r); },
      hidden);
  app.post(
      "/token", [self](web::Request& r) { return self->handle_token(r); }, hidden);
}

// --- authentication of MCP requests ------------------------------------------

std::string OAuthProxy::resource_metadata_url(const web::Request& request) const {
  std::string resource_path = request.root_path + request.path;
  if (resource_path == "/") resource_path.clear();
  const std::string encoded_path = web::percent_encode(resource_path, "/");
  const std::string resource = settings_.base_url + encoded_path;
  return settings_.base_url + std::string(kResourceMetadataPath) + encoded_path +
         "?resource=" + web::percent_encode(resource);
}

std::shared_ptr<mcp_protocol::AccessToken> OAuthProxy::authenticate(web::Request& request) {
  std::string token;
  if (const auto* header = request.headers.find("authorization");
      header != nullptr && header->size() > 7 && web::iequals(std::string_view(*header).substr(0, 7), "bearer ")) {
    token = header->substr(7);
    token.erase(0, token.find_first_not_of(' '));
    while (!token.empty() && token.back() == ' ') token.pop_back();
  }
  if (token.empty()) {
    throw BearerChallenge(401, "invalid_token", "Authentication required", resource_metadata_url(request));
  }
  std::shared_ptr<mcp_protocol::AccessToken> record;
  try {
    record = verify_token(token, request);
  } catch (const TokenRefusedError& refusal) {
    throw BearerChallenge(401, "invalid_token", refusal.what(), resource_metadata_url(request));
  }
  if (!record) {
    throw BearerChallenge(401, "invalid_token", "Invalid or expired token", resource_metadata_url(request));
  }
  const auto& required = token_verifier_->required_scopes();
  for (const auto& scope : required) {
    if (!contains(record->scopes, scope)) {
      throw BearerChallenge(403, "insufficient_scope", "Required scope: " + scope, resource_metadata_url(request),
                            vesk::credentials::join_scopes(required));
    }
  }
  return record;
}

std::shared_ptr<mcp_protocol::AccessToken> OAuthProxy::verify_token(std::string_view token, const web::Request& request) {
  const auto issued = store_.get_access_token(token);
  if (!issued || issued->expires_at <= now_seconds() || issued->upstream.access_token.empty()) return nullptr;
  auto upstream = token_verifier_->verify_token(issued->upstream.access_token, request);
  if (!upstream) return nullptr;
  if (!issued->predecessor.empty()) {
    // The client holds the pair a refresh gave, so the refresh token it
    // replaced has done its part. Both writes may be repeated: one left
    // undone is done at the next use.
    host::runtime::try_detached("ending the refresh token a used pair replaced", [&] {
      store_.remove_refresh_token_digest(issued->predecessor);
      IssuedToken used = *issued;
      used.predecessor.clear();
      const auto left = std::max<std::int64_t>(used.expires_at - now_seconds(), 1);
      store_.put_access_token(token, used, std::chrono::seconds(left));
    });
  }
  auto record = std::make_shared<mcp_protocol::AccessToken>(*upstream);
  record->token = std::string(token);
  record->client_id = issued->client_id;
  record->expires_at = issued->expires_at;
  return record;
}

// --- metadata documents ------------------------------------------------------

json::Object OAuthProxy::authorization_server_metadata() const {
  const std::string& base = settings_.base_url;
  json::Object metadata{
      {"issuer", base}, {"authorization_endpoint", base + "/authorize"}, {"token_endpoint", base + "/token"}};
  if (client_registration_options_) metadata["registration_endpoint"] = base + "/register";
  std::vector<std::string> scopes;
  if (client_registration_options_ && client_registration_options_->valid_scopes) {
    scopes = *client_registration_options_->valid_scopes;
  } else if (client_registration_options_) {
    scopes = client_registration_options_->default_scopes;
  }
  if (scopes.empty()) scopes = token_verifier_->required_scopes();
  if (!scopes.empty()) metadata["scopes_supported"] = to_array(scopes);
  metadata["response_types_supported"] = json::Array{"code"};
  metadata["grant_types_supported"] = to_array(kSupportedGrantTypes);
  metadata["token_endpoint_auth_methods_supported"] = to_array(kSupportedAuthMethods);
  metadata["code_challenge_methods_supported"] = json::Array{"S256"};
  return metadata;
}

json::Object OAuthProxy::protected_resource_metadata(std::string_view resource) const {
  json::Object metadata{{"resource", resource}, {"authorization_servers", json::Array{settings_.base_url}}};
  if (!token_verifier_->required_scopes().empty()) {
    metadata["scopes_supported"] = to_array(token_verifier_->required_scopes());
  }
  metadata["bearer_methods_supported"] = json::Array{"header"};
  return metadata;
}

web::Response OAuthProxy::handle_authorization_server_metadata(web::Request& /*request*/) const {
  return web::json_response(authorization_server_metadata());
}

web::Response OAuthProxy::handle_protected_resource_metadata(web::Request& request) const {
  // Below a plugin's mount the MCP endpoint is "/mcp" of that mount; a path
  // after the well-known prefix names the resource itself.
  const std::string rest = request.path_params.value_or("resource_path", "");
  const std::string path = request.root_path + (rest.empty() ? std::string("/mcp") : "/" + rest);
  return web::json_response(protected_resource_metadata(settings_.base_url + web::percent_encode(path, "/")));
}

// --- dynamic client registration --------------------------------------------

void OAuthProxy::register_client(json::Object& client_info) {
  for (const auto* issued : {"client_id", "client_secret", "client_id_issued_at", "client_secret_expires_at"}) {
    client_info.erase(issued);
  }
  const auto redirect_uris = text_list(client_info, "redirect_uris", {});
  if (redirect_uris.empty()) throw OAuthError(400, "invalid_redirect_uri", "redirect_uris must name at least one URI");
  if (redirect_uris.size() > kMaxRedirectUris) {
    throw OAuthError(400, "invalid_redirect_uri",
                     "redirect_uris may name at most " + std::to_string(kMaxRedirectUris) + " URIs");
  }
  for (const auto& uri : redirect_uris) {
    if (uri.size() > kMaxRedirectUriLength) {
      throw OAuthError(400, "invalid_redirect_uri",
                       "A redirect URI may be at most " + std::to_string(kMaxRedirectUriLength) + " bytes long");
    }
    if (!is_acceptable_redirect_uri(uri)) {
      throw OAuthError(400, "invalid_redirect_uri", "Not an acceptable redirect URI: " + uri);
    }
  }
  for (const auto* name : {"client_name", "client_uri", "logo_uri", "tos_uri", "policy_uri", "software_id",
                           "software_version"}) {
    const auto* value = client_info.if_contains(name);
    if (value != nullptr && value->is_string() && value->get_string().size() > kMaxClientNameLength) {
      throw OAuthError(400, "invalid_client_metadata",
                       std::string(name) + " may be at most " + std::to_string(kMaxClientNameLength) + " bytes long");
    }
  }
  const auto grant_types = text_list(client_info, "grant_types", kSupportedGrantTypes);
  for (const auto& grant : grant_types) {
    if (!contains(kSupportedGrantTypes, grant)) {
      throw OAuthError(400, "invalid_client_metadata", "Unsupported grant type: " + grant);
    }
  }
  const auto response_types = text_list(client_info, "response_types", {"code"});
  for (const auto& type : response_types) {
    if (type != "code") throw OAuthError(400, "invalid_client_metadata", "Unsupported response type: " + type);
  }
  const auto* method_value = client_info.if_contains("token_endpoint_auth_method");
  if (method_value != nullptr && !method_value->is_string() && !method_value->is_null()) {
    throw OAuthError(400, "invalid_client_metadata", "token_endpoint_auth_method must be a text");
  }
  std::string method = json::text_member(client_info, "token_endpoint_auth_method");
  if (method.empty()) method = "client_secret_basic";
  if (!contains(kSupportedAuthMethods, method)) {
    throw OAuthError(400, "invalid_client_metadata", "Unsupported token_endpoint_auth_method: " + method);
  }
  const auto* scope_value = client_info.if_contains("scope");
  if (scope_value != nullptr && !scope_value->is_string() && !scope_value->is_null()) {
    throw OAuthError(400, "invalid_client_metadata", "scope must be a text");
  }
  auto scopes = vesk::credentials::split_scopes(json::text_member(client_info, "scope"));
  if (scopes.empty() && client_registration_options_) scopes = client_registration_options_->default_scopes;
  if (client_registration_options_ && client_registration_options_->valid_scopes) {
    for (const auto& scope : scopes) {
      if (!contains(*client_registration_options_->valid_scopes, scope)) {
        throw OAuthError(400, "invalid_client_metadata", "Scope not allowed: " + scope);
      }
    }
  }

  RegisteredClient client;
  client.client_id = host::crypto::random_token(24);
  client.token_endpoint_auth_method = method;
  client.redirect_uris = redirect_uris;
  client.scopes = scopes;
  client_info["client_id"] = client.client_id;
  client_info["client_id_issued_at"] = now_seconds();
  client_info["redirect_uris"] = to_array(redirect_uris);
  client_info["grant_types"] = to_array(grant_types);
  client_info["response_types"] = to_array(response_types);
  client_info["token_endpoint_auth_method"] = method;
  if (scopes.empty()) {
    client_info.erase("scope");
  } else {
    client_info["scope"] = vesk::credentials::join_scopes(scopes);
  }
  client.metadata = client_info;
  if (method != "none") {
    const std::string secret = host::crypto::random_token(32);
    client.client_secret_hash = host::crypto::sha256_hex(secret);
    client_info["client_secret"] = secret;
    client_info["client_secret_expires_at"] = 0;
  }
  store_.add_registration(client, settings_.client_ttl, std::max<std::size_t>(1, settings_.max_unused_registrations));
}

web::Response OAuthProxy::handle_register(web::Request& request) {
  if (request.body.size() > kMaxRegistrationBytes) {
    host::runtime::shedding_point(host::runtime::ShedAt::oauth_registration_bytes).count_refusal();
    throw OAuthError(413, "invalid_client_metadata",
                     "The registration request may be at most " + std::to_string(kMaxRegistrationBytes) + " bytes");
  }
  if (settings_.registrations_per_minute > 0) {
    const std::int64_t now = now_seconds();
    const auto count = store_.count_in_window("registrations", request.remote_address, now - now % 60,
                                              std::chrono::seconds(60));
    if (count > settings_.registrations_per_minute) {
      refuse_too_many_a_minute("client registrations from this address", host::runtime::ShedAt::oauth_registrations,
                               settings_.registrations_per_minute, {{"Retry-After", std::to_string(60 - now % 60)}});
    }
  }
  json::Value body;
  try {
    body = json::parse(request.body);
  } catch (const json::ParseError&) {
    throw OAuthError(400, "invalid_client_metadata", "The registration request must be a JSON object");
  }
  if (!body.is_object())
    throw OAuthError(400, "invalid_client_metadata", "The registration request must be a JSON object");
  json::Object client_info = std::move(body.get_object());
  register_client(client_info);
  return web::json_response(client_info, 201, no_store());
}

// --- authorization ----------------------------------------------------------

std::string OAuthProxy::build_upstream_authorize_url(const std::string& txn_id,
                                                     const AuthorizationTransaction& transaction) const {
  http::Params params{{"response_type", "code"},
                      {"client_id", settings_.upstream_client_id},
                      {"redirect_uri", settings_.base_url + std::string(kCallbackPath)},
                      {"scope", vesk::credentials::join_scopes(transaction.scopes)},
                      {"state", txn_id},
                      {"code_challenge", pkce::s256_challenge(transaction.upstream_code_verifier)},
                      {"code_challenge_method", "S256"}};
  for (const auto& extra : settings_.extra_authorize_params) params.push_back(extra);
  return http::append_query(settings_.upstream_authorization_endpoint, params);
}

namespace {

// Answered here, not redirected: a redirect would carry the oversized text on.
void check_length(const web::Params& params, std::string_view name, std::size_t limit) {
  if (param(params, name).size() > limit) {
    throw OAuthError(400, "invalid_request",
                     std::string(name) + " may be at most " + std::to_string(limit) + " bytes long");
  }
}

}  // namespace

void OAuthProxy::count_authorization(const web::Request& request) {
  const std::int64_t now = now_seconds();
  const std::int64_t window_start = now - now % 60;
  const web::Headers retry{{"Retry-After", std::to_string(60 - now % 60)}};
  // The address first, so that one address over its share uses up nothing of the whole.
  if (settings_.authorizations_per_minute > 0 &&
      store_.count_in_window("authorizations", request.remote_address, window_start, std::chrono::seconds(60)) >
          settings_.authorizations_per_minute) {
    refuse_too_many_a_minute("authorization requests from this address",
                             host::runtime::ShedAt::oauth_authorizations_per_peer, settings_.authorizations_per_minute,
                             retry);
  }
  // One count for every address together.
  if (settings_.all_authorizations_per_minute > 0 &&
      store_.count_in_window("all-authorizations", "", window_start, std::chrono::seconds(60)) >
          settings_.all_authorizations_per_minute) {
    refuse_too_many_a_minute("authorization requests", host::runtime::ShedAt::oauth_authorizations,
                             settings_.all_authorizations_per_minute, retry, " from all addresses");
  }
}

web::Response OAuthProxy::handle_authorize(web::Request& request) {
  const web::Params params = request_params(request);
  const std::string client_id = param(params, "client_id");
  if (client_id.empty()) throw OAuthError(400, "invalid_request", "client_id is required");
  check_length(params, "state", kMaxStateLength);
  check_length(params, "resource", kMaxResourceLength);
  check_length(params, "scope", kMaxScopeLength);
  const auto client = store_.get_client(client_id);
  if (!client) throw OAuthError(400, "invalid_client", "Unknown client");

  // Until the redirect URI is known to be the client's, errors are answered
  // here: sending them to an unchecked address would make us an open redirector.
  std::string redirect_uri = param(params, "redirect_uri");
  if (redirect_uri.empty()) {
    if (client->redirect_uris.size() != 1) throw OAuthError(400, "invalid_request", "redirect_uri is required");
    redirect_uri = client->redirect_uris.front();
  } else if (!contains(client->redirect_uris, redirect_uri)) {
    throw OAuthError(400, "invalid_request", "redirect_uri is not registered for this client");
  }

  AuthorizationTransaction transaction;
  transaction.client_id = client_id;
  transaction.redirect_uri = redirect_uri;
  transaction.state = param(params, "state");
  transaction.resource = param(params, "resource");

  if (param(params, "response_type") != "code") {
    return redirect_with_error(transaction, "unsupported_response_type", "response_type must be code");
  }
  transaction.code_challenge = param(params, "code_challenge");
  if (transaction.code_challenge.empty()) {
    return redirect_with_error(transaction, "invalid_request", "code_challenge is required");
  }
  if (param(params, "code_challenge_method") != "S256") {
    return redirect_with_error(transaction, "invalid_request", "code_challenge_method must be S256");
  }
  if (!pkce::is_well_formed(transaction.code_challenge)) {
    return redirect_with_error(transaction, "invalid_request", "code_challenge is malformed");
  }
  const auto requested = vesk::credentials::split_scopes(param(params, "scope"));
  transaction.scopes = requested.empty() ? client->scopes : requested;
  if (!client->scopes.empty()) {
    for (const auto& scope : transaction.scopes) {
      if (!contains(client->scopes, scope)) {
        return redirect_with_error(transaction, "invalid_scope", "Client was not registered with scope " + scope);
      }
    }
  }
  count_authorization(request);
  transaction.csrf_token = host::crypto::random_token(32);
  transaction.upstream_code_verifier = pkce::new_verifier();
  const std::string txn_id = host::crypto::random_token(32);
  store_.put_transaction(txn_id, transaction, settings_.transaction_ttl);
  return web::redirect_response(settings_.base_url + std::string(kConsentPath) + "?txn_id=" + txn_id, 302, no_store());
}

web::Response OAuthProxy::handle_consent(web::Request& request) const {
  const std::string txn_id = request.query_params.value_or("txn_id", "");
  const auto transaction = txn_id.empty() ? std::nullopt : store_.get_transaction(txn_id);
  if (!transaction) throw OAuthError(400, "invalid_request", "Invalid or expired authorization request");
  const auto client = store_.get_client(transaction->client_id);
  std::string client_name = client ? json::text_member(client->metadata, "client_name") : std::string();
  if (client_name.empty()) client_name = transaction->client_id;

  const std::string page = render_consent_page(
      ConsentPage{client_name, transaction->redirect_uri, transaction->scopes, txn_id, transaction->csrf_token});
  web::Headers headers = no_store();
  headers.set("X-Frame-Options", "DENY");
  headers.set("Content-Security-Policy", "frame-ancestors 'none'");
  const bool secure = settings_.base_url.starts_with("https://");
  headers.add("Set-Cookie", csrf_cookie_name(txn_id) + "=" + transaction->csrf_token +
                                "; Path=/; Max-Age=" + std::to_string(settings_.transaction_ttl.count()) +
                                "; HttpOnly; SameSite=Strict" + (secure ? "; Secure" : ""));
  return web::html_response(page, 200, std::move(headers));
}

web::Response OAuthProxy::handle_consent_submit(web::Request& request) {
  const web::Params form = web::read_form(request).fields;
  const std::string txn_id = param(form, "txn_id");
  const auto transaction = txn_id.empty() ? std::nullopt : store_.get_transaction(txn_id);
  if (!transaction) throw OAuthError(400, "invalid_request", "Invalid or expired authorization request");
  // The form's token must be this transaction's, and the browser posting it
  // must be the one the consent page was shown to (the cookie).
  const auto cookies = request.cookies();
  const auto cookie = cookies.find(csrf_cookie_name(txn_id));
  const std::string form_token = param(form, "csrf_token");
  if (form_token.empty() || cookie == cookies.end() ||
      !host::crypto::constant_time_equals(form_token, transaction->csrf_token) ||
      !host::crypto::constant_time_equals(cookie->second, transaction->csrf_token)) {
    throw OAuthError(403, "access_denied", "The consent form could not be verified; start the sign-in again");
  }
  const std::string action = param(form, "action");
  if (action != "approve" && action != "deny") throw OAuthError(400, "invalid_request", "Unknown consent action");
  // Redeemed once: a second submission of the same form finds nothing.
  const auto redeemed = store_.redeem_transaction(txn_id);
  if (!redeemed) throw OAuthError(400, "invalid_request", "Invalid or expired authorization request");

  if (action == "deny") {
    auto answer = redirect_with_error(*redeemed, "access_denied", "The user denied the request");
    answer.headers.add("Set-Cookie", csrf_cookie_name(txn_id) + "=; Path=/; Max-Age=0");
    return answer;
  }
  store_.put_upstream_transaction(txn_id, *redeemed, settings_.transaction_ttl);
  auto answer = web::redirect_response(services_.http->remap_url(build_upstream_authorize_url(txn_id, *redeemed)), 302,
                                       no_store());
  // The callback must come back to the browser that approved: otherwise an
  // approved provider link sent to someone else would sign them in to the
  // approver's client. Lax, because the provider's redirect is a cross-site
  // navigation that Strict cookies do not follow.
  const bool secure = settings_.base_url.starts_with("https://");
  answer.headers.add("Set-Cookie", csrf_cookie_name(txn_id) + "=" + redeemed->csrf_token +
                                       "; Path=/; Max-Age=" + std::to_string(settings_.transaction_ttl.count()) +
                                       "; HttpOnly; SameSite=Lax" + (secure ? "; Secure" : ""));
  return answer;
}

web::Response OAuthProxy::handle_callback(web::Request& request) {
  const web::Params params = request_params(request);
  const std::string txn_id = param(params, "state");
  const auto transaction = txn_id.empty() ? std::nullopt : store_.redeem_upstream_transaction(txn_id);
  if (!transaction) throw OAuthError(400, "invalid_request", "Invalid or expired state");
  const auto cookies = request.cookies();
  const auto cookie = cookies.find(csrf_cookie_name(txn_id));
  if (cookie == cookies.end() || !host::crypto::constant_time_equals(cookie->second, transaction->csrf_token)) {
    throw OAuthError(403, "access_denied", "The sign-in did not start in this browser; start it again");
  }

  if (const std::string error = param(params, "error"); !error.empty()) {
    return redirect_with_error(*transaction, error == "access_denied" ? "access_denied" : "server_error",
                               "The sign-in with the identity provider did not complete");
  }
  const std::string upstream_code = param(params, "code");
  if (upstream_code.empty()) {
    return redirect_with_error(*transaction, "server_error", "The identity provider sent no authorization code");
  }
  // Once the code goes to Google it is spent there: what Google answers is
  // stored whatever became of the browser, so no exchange is left half done.
  host::runtime::stop_if_requester_left();
  const auto outcome = host::runtime::run_detached("exchanging a sign-in code and storing ours", [&] {
    auto upstream = upstream_token_request({{"grant_type", "authorization_code"},
                                            {"code", upstream_code},
                                            {"redirect_uri", settings_.base_url + std::string(kCallbackPath)},
                                            {"client_id", settings_.upstream_client_id},
                                            {"client_secret", settings_.upstream_client_secret},
                                            {"code_verifier", transaction->upstream_code_verifier}});
    if (!upstream.tokens) return std::pair(std::string(), upstream.failure);
    AuthorizationCodeRecord record{transaction->client_id,
                                   transaction->redirect_uri,
                                   transaction->code_challenge,
                                   transaction->scopes,
                                   transaction->resource,
                                   *upstream.tokens,
                                   now_seconds() + settings_.code_ttl.count()};
    std::string code = host::crypto::random_token(32);
    store_.put_code(code, record, settings_.code_ttl);
    return std::pair(std::move(code), upstream.failure);
  });
  const std::string& code = outcome.first;
  if (code.empty()) {
    if (outcome.second.outage()) {
      return redirect_with_error(*transaction, "temporarily_unavailable",
                                 "The identity provider could not complete the sign-in now; try again later");
    }
    return redirect_with_error(*transaction, "server_error", "The identity provider refused the sign-in");
  }
  http::Params answer{{"code", code}};
  if (!transaction->state.empty()) answer.emplace_back("state", transaction->state);
  return redirect_to_client(transaction->redirect_uri, std::move(answer));
}

// --- token endpoint ---------------------------------------------------------

RegisteredClient OAuthProxy::authenticate_client(const web::Request& request, const web::Params& form) const {
  std::string client_id = param(form, "client_id");
  std::string client_secret = param(form, "client_secret");
  bool basic = false;
  if (const auto* header = request.headers.find("authorization");
      header != nullptr && header->size() > 6 && web::iequals(std::string_view(*header).substr(0, 6), "basic ")) {
    basic = true;
    std::string decoded;
    try {
      decoded = host::crypto::base64_decode(std::string_view(*header).substr(6));
    } catch (const host::crypto::DecodeError&) {
      throw OAuthError(401, "invalid_client", "Client authentication failed", {{"WWW-Authenticate", "Basic"}});
    }
    const auto colon = decoded.find(':');
    if (colon == std::string::npos) {
      throw OAuthError(401, "invalid_client", "Client authentication failed", {{"WWW-Authenticate", "Basic"}});
    }
    client_id = web::percent_decode(decoded.substr(0, colon), true);
    client_secret = web::percent_decode(decoded.substr(colon + 1), true);
  }
  const web::Headers challenge = basic ? web::Headers{{"WWW-Authenticate", "Basic"}} : web::Headers{};
  const auto client = client_id.empty() ? std::nullopt : store_.get_client(client_id);
  if (!client) throw OAuthError(401, "invalid_client", "Client authentication failed", challenge);
  if (!client->client_secret_hash.empty() &&
      (client_secret.empty() ||
       !host::crypto::constant_time_equals(host::crypto::sha256_hex(client_secret), client->client_secret_hash))) {
    throw OAuthError(401, "invalid_client", "Client authentication failed", challenge);
  }
  return *client;
}

web::Response OAuthProxy::handle_token(web::Request& request) {
  const web::Params form = web::read_form(request).fields;
  RegisteredClient client = authenticate_client(request, form);
  // A client that keeps asking stays registered, whatever the grant says.
  store_.put_client(client, settings_.client_ttl);
  const std::string grant_type = param(form, "grant_type");
  web::Response answer;
  if (grant_type == "authorization_code") {
    answer = exchange_authorization_code(client, form);
  } else if (grant_type == "refresh_token") {
    answer = exchange_refresh_token(client, form);
  } else if (grant_type.empty()) {
    throw OAuthError(400, "invalid_request", "grant_type is required");
  } else {
    throw OAuthError(400, "unsupported_grant_type", "Unsupported grant type: " + grant_type);
  }
  // A client a token was granted to is in use: newer registrations no longer
  // make it go. A failed grant proves nothing.
  if (!client.in_use) {
    client.in_use = true;
    store_.put_client(client, settings_.client_ttl);
  }
  return answer;
}

web::Response OAuthProxy::exchange_authorization_code(const RegisteredClient& client, const web::Params& form) {
  const std::string code = param(form, "code");
  if (code.empty()) throw OAuthError(400, "invalid_request", "code is required");
  // Redeemed before any check: a code is spent by its first use, right or wrong.
  const auto record = store_.redeem_code(code);
  if (!record || record->expires_at <= now_seconds()) {
    throw OAuthError(400, "invalid_grant", "Authorization code is invalid or expired");
  }
  if (record->client_id != client.client_id) {
    throw OAuthError(400, "invalid_grant", "Authorization code was issued to another client");
  }
  const std::string redirect_uri = param(form, "redirect_uri");
  if (!redirect_uri.empty() && redirect_uri != record->redirect_uri) {
    throw OAuthError(400, "invalid_grant", "redirect_uri does not match the authorization request");
  }
  if (!pkce::verify(param(form, "code_verifier"), record->code_challenge)) {
    throw OAuthError(400, "invalid_grant", "PKCE verification failed");
  }
  return host::runtime::run_detached("issuing the tokens of a sign-in", [&] {
    return issue_tokens(client.client_id, record->scopes, record->resource, record->upstream, draw_token_pair());
  });
}

web::Response OAuthProxy::exchange_refresh_token(const RegisteredClient& client, const web::Params& form) {
  const std::string refresh_token = param(form, "refresh_token");
  if (refresh_token.empty()) throw OAuthError(400, "invalid_request", "refresh_token is required");
  const auto valid = [&](const std::optional<IssuedToken>& record) {
    if (!record || record->expires_at <= now_seconds() || record->upstream.refresh_token.empty()) {
      throw OAuthError(400, "invalid_grant", "Refresh token is invalid or expired");
    }
    if (record->client_id != client.client_id) {
      throw OAuthError(400, "invalid_grant", "Refresh token was issued to another client");
    }
  };
  valid(store_.get_refresh_token(refresh_token));
  // One refresh per token at a time, on every server: a second one would ask
  // Google with a refresh token the first may just have had rotated.
  if (!store_.claim_refresh(refresh_token, kRefreshClaimTtl)) {
    throw OAuthError(503, "temporarily_unavailable", "A refresh with this token is under way; try again shortly",
                     {{"Retry-After", "1"}});
  }
  const auto release = [&] {
    host::runtime::try_detached("releasing a sign-in refresh claim",
                                [&] { store_.release_refresh_claim(refresh_token); });
  };
  try {
    // Read again under the claim: a refresh that just ended may have changed it.
    const auto record = store_.get_refresh_token(refresh_token);
    valid(record);
    host::runtime::stop_if_requester_left();
    auto answer = host::runtime::run_detached("refreshing a sign-in at the identity provider and storing our tokens",
                                              [&] { return rotate_refresh_token(refresh_token, *record); });
    release();
    return answer;
  } catch (...) {
    release();
    throw;
  }
}

web::Response OAuthProxy::rotate_refresh_token(const std::string& refresh_token, const IssuedToken& record) {
  auto upstream = upstream_token_request({{"grant_type", "refresh_token"},
                                          {"refresh_token", record.upstream.refresh_token},
                                          {"client_id", settings_.upstream_client_id},
                                          {"client_secret", settings_.upstream_client_secret}});
  if (!upstream.tokens) {
    if (upstream.failure.outage()) {
      throw temporarily_unavailable("The identity provider could not refresh the sign-in now; try again later",
                                    upstream.failure);
    }
    if (upstream.failure.grant_refused()) {
      // Google ended the grant (revoked, expired): this token can never work again.
      store_.remove_refresh_token_digest(OAuthStore::digest(refresh_token));
      throw OAuthError(400, "invalid_grant", "The identity provider refused to refresh the sign-in");
    }
    throw OAuthError(502, "server_error", "The identity provider refused the refresh request");
  }
  UpstreamTokens tokens = *std::move(upstream.tokens);
  // Providers that do not rotate refresh tokens leave the old one valid.
  if (tokens.refresh_token.empty()) tokens.refresh_token = record.upstream.refresh_token;
  // This token was received, since it came back: the one it replaced is done.
  if (!record.predecessor.empty()) store_.remove_refresh_token_digest(record.predecessor);
  // Presented again after an earlier refresh: the pair that refresh gave never
  // reached the client, and nobody else may hold it.
  if (!record.successor_access.empty()) store_.remove_access_token_digest(record.successor_access);
  if (!record.successor_refresh.empty()) store_.remove_refresh_token_digest(record.successor_refresh);
  // The presented token stays valid until the new pair is used: a client that
  // never got this answer presents it again. It then holds Google's current
  // refresh token, which a rotating provider has just made the only one, and
  // names the new pair, which that presentation ends.
  const TokenPair pair = draw_token_pair();
  IssuedToken kept = record;
  kept.upstream.refresh_token = tokens.refresh_token;
  kept.predecessor.clear();
  kept.successor_access = OAuthStore::digest(pair.access_token);
  kept.successor_refresh = OAuthStore::digest(pair.refresh_token);
  store_.put_refresh_token(refresh_token, kept,
                           std::chrono::seconds(std::max<std::int64_t>(record.expires_at - now_seconds(), 1)));
  return issue_tokens(record.client_id, record.scopes, record.resource, tokens, pair,
                      OAuthStore::digest(refresh_token));
}

OAuthProxy::TokenPair OAuthProxy::draw_token_pair() {
  return {host::crypto::random_token(32), host::crypto::random_token(32)};
}

web::Response OAuthProxy::issue_tokens(const std::string& client_id, const std::vector<std::string>& scopes,
                                       const std::string& resource, const UpstreamTokens& upstream,
                                       const TokenPair& pair, const std::string& predecessor) {
  const std::int64_t now = now_seconds();
  std::int64_t lifetime = settings_.default_access_token_ttl.count();
  if (upstream.expires_at) lifetime = std::max<std::int64_t>(*upstream.expires_at - now, 1);

  store_.put_access_token(pair.access_token,
                          IssuedToken{client_id, scopes, resource,
                                      UpstreamTokens{upstream.access_token, {}, upstream.expires_at}, now + lifetime,
                                      predecessor},
                          std::chrono::seconds(lifetime));
  json::Object answer{{"access_token", pair.access_token}, {"token_type", "Bearer"}, {"expires_in", lifetime}};
  if (!scopes.empty()) answer["scope"] = vesk::credentials::join_scopes(scopes);
  if (!upstream.refresh_token.empty()) {
    store_.put_refresh_token(pair.refresh_token,
                             IssuedToken{client_id, scopes, resource, UpstreamTokens{{}, upstream.refresh_token, {}},
                                         now + settings_.refresh_token_ttl.count(), predecessor},
                             settings_.refresh_token_ttl);
    answer["refresh_token"] = pair.refresh_token;
  }
  return web::json_response(answer, 200, no_store());
}

OAuthProxy::UpstreamAnswer OAuthProxy::upstream_token_request(http::Params form) const {
  // An answer of another shape than Google's: neither a refused grant nor
  // an outage, and not the client's fault.
  const UpstreamAnswer malformed{std::nullopt, http::TokenFailure{http::TokenFailureKind::request_refused}};
  http::Request request;
  request.method = "POST";
  request.url = settings_.upstream_token_endpoint;
  request.headers.set("Accept", "application/json");
  request.body = http::FormBody{std::move(form)};
  // Within the detached step that waits for it, so a slow Google is read as
  // the outage it is rather than cut short with the step.
  request.connect_timeout = kUpstreamTimeout;
  request.timeout = kUpstreamTimeout;
  try {
    const auto response = services_.http->perform(request);
    if (response.status != 200) return {std::nullopt, http::read_token_failure(response)};
    const auto value = response.json();
    if (!value.is_object()) return malformed;
    const auto& object = value.get_object();
    UpstreamTokens tokens;
    tokens.access_token = json::text_member(object, "access_token");
    tokens.refresh_token = json::text_member(object, "refresh_token");
    if (const auto lifetime = vesk::credentials::read_expires_in(object)) {
      tokens.expires_at = now_seconds() + lifetime->count();
    }
    if (tokens.access_token.empty()) return malformed;
    return {tokens, {}};
  } catch (const http::TimeoutError&) {
  } catch (const http::TransportError&) {
  } catch (const json::ParseError&) {
    return malformed;
  }
  return {std::nullopt, http::token_endpoint_unreachable()};
}

}  // namespace vesk::mcp_sign_in
