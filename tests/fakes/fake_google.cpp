#include "fakes/fake_google.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vesk::fakes {
namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view kTokenUri = "https://oauth2.googleapis.com/token";
constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr std::string_view kGroupScope = "https://www.googleapis.com/auth/admin.directory.group";
constexpr const char* kGoogleHosts[] = {"accounts.google.com",   "oauth2.googleapis.com", "www.googleapis.com",
                                        "admin.googleapis.com",  "docs.googleapis.com",   "gmail.googleapis.com",
                                        "drive.usercontent.google.com"};

std::string random_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::vector<std::string> split_spaces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find(' ', start);
    const auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string join_spaces(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(' ');
    out += item;
  }
  return out;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

struct RsaKey {
  std::string private_pem;
  std::string public_pem;
};

RsaKey generate_rsa_key() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("RSA key generation failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> priv(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pub(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    throw std::runtime_error("writing the RSA key failed");
  }
  return {bio_text(priv.get()), bio_text(pub.get())};
}

// Generating RSA keys is slow; one trusted key serves every fake of a process.
const RsaKey& trusted_key() {
  static const RsaKey key = generate_rsa_key();
  return key;
}

bool verify_rs256(const std::string& public_pem, std::string_view data, std::string_view signature) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

std::string key_json(const std::string& private_pem) {
  return json::dump(json::Object{{"type", "service_account"},
                                 {"project_id", "fake-project"},
                                 {"private_key_id", "fake-key-1"},
                                 {"private_key", private_pem},
                                 {"client_email", FakeGoogle::kServiceAccountEmail},
                                 {"client_id", "100000000000000000001"},
                                 {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
                                 {"token_uri", kTokenUri}});
}

bool has_scope(const std::vector<std::string>& scopes, std::string_view wanted) {
  for (const auto& s : scopes) {
    if (s == wanted) return true;
  }
  return false;
}

}  // namespace

struct FakeGoogle::State {
  struct Grant {
    std::string email;
    std::vector<std::string> scopes;
    std::string client_id;
    bool service_account = false;
    std::string subject;
    bool revoked = false;
  };
  struct Access {
    std::shared_ptr<Grant> grant;
    Clock::time_point expires;
  };
  struct Code {
    std::shared_ptr<Grant> grant;
    std::string redirect_uri;
    bool offline = false;
    bool used = false;
  };

  mutable std::mutex mutex;
  std::string client_id = "fake-client-id.apps.googleusercontent.com";
  std::string client_secret = "fake-client-secret";
  std::map<std::string, FakeGoogleAccount> accounts;
  std::string consenting;
  bool issue_refresh_tokens = true;
  bool rotate_refresh_tokens = false;
  std::chrono::seconds lifetime{3599};
  bool revocation_unavailable = false;
  std::map<std::string, Access> access;
  std::map<std::string, std::shared_ptr<Grant>> refresh;
  std::map<std::string, Code> codes;
  std::vector<std::string> issued;
  std::map<std::string, std::vector<json::Object>> groups;
  std::map<std::string, json::Object> scripted_groups;

  std::string new_access(const std::shared_ptr<Grant>& grant) {
    std::string token = "ya29.fake-" + random_text(16);
    access[token] = Access{grant, Clock::now() + lifetime};
    return token;
  }

  std::string new_refresh(const std::shared_ptr<Grant>& grant) {
    std::string token = "1//fake-refresh-" + random_text(16);
    refresh[token] = grant;
    return token;
  }

  // Bearer tokens presented to an API after their lifetime ended: a client
  // that knows its token's expiry renews it before that.
  mutable int expired_presented = 0;

  const Access* live(const std::string& token) const {
    const auto it = access.find(token);
    if (it == access.end() || it->second.grant->revoked || Clock::now() >= it->second.expires) return nullptr;
    return &it->second;
  }

  // The client named by the form (or HTTP Basic, which the fake does not need).
  bool client_ok(const Pairs& form) const {
    return pair_value(form, "client_id") == client_id && pair_value(form, "client_secret") == client_secret;
  }

  json::Object token_answer(const std::string& token, const std::shared_ptr<Grant>& grant) const {
    return json::Object{{"access_token", token},
                        {"expires_in", lifetime.count()},
                        {"scope", join_spaces(grant->scopes)},
                        {"token_type", "Bearer"}};
  }

  Reply authorize(const RecordedRequest& r) {
    const auto redirect_uri = r.query_param("redirect_uri").value_or("");
    if (r.query_param("client_id") != client_id) return Reply::text("Error 401: invalid_client", 401);
    if (redirect_uri.rfind("http://", 0) != 0 && redirect_uri.rfind("https://", 0) != 0) {
      return Reply::text("Error 400: redirect_uri_mismatch", 400);
    }
    if (r.query_param("response_type") != "code") return Reply::text("Error 400: unsupported_response_type", 400);
    const auto state = r.query_param("state").value_or("");
    const char* glue = redirect_uri.find('?') == std::string::npos ? "?" : "&";
    if (consenting.empty()) {
      return Reply::redirect(redirect_uri + glue + "error=access_denied&state=" + percent_encode(state));
    }
    auto grant = std::make_shared<Grant>();
    grant->email = consenting;
    grant->scopes = split_spaces(r.query_param("scope").value_or(""));
    grant->client_id = client_id;
    const std::string code = "4/fake-code-" + random_text(12);
    codes[code] = Code{grant, redirect_uri, r.query_param("access_type") == "offline"};
    // Google appends more than the code and state; callers must ignore the rest.
    return Reply::redirect(redirect_uri + glue + "state=" + percent_encode(state) + "&code=" + percent_encode(code) +
                           "&scope=" + percent_encode(join_spaces(grant->scopes)) + "&authuser=0&prompt=consent");
  }

  Reply token(const RecordedRequest& r) {
    const Pairs form = r.form();
    const auto grant_type = pair_value(form, "grant_type").value_or("");
    if (grant_type == "authorization_code") {
      if (!client_ok(form)) return oauth_error(401, "invalid_client", "Unauthorized");
      const auto it = codes.find(pair_value(form, "code").value_or(""));
      if (it == codes.end() || it->second.used) return oauth_error(400, "invalid_grant", "Bad Request");
      it->second.used = true;
      if (pair_value(form, "redirect_uri") != it->second.redirect_uri) {
        return oauth_error(400, "redirect_uri_mismatch", "Bad Request");
      }
      const auto& grant = it->second.grant;
      const std::string token = new_access(grant);
      issued.push_back(token);
      json::Object answer = token_answer(token, grant);
      if (issue_refresh_tokens && it->second.offline) answer["refresh_token"] = new_refresh(grant);
      return Reply::json(answer);
    }
    if (grant_type == "refresh_token") {
      if (!client_ok(form)) return oauth_error(401, "invalid_client", "Unauthorized");
      const auto it = refresh.find(pair_value(form, "refresh_token").value_or(""));
      if (it == refresh.end() || it->second->revoked) {
        return oauth_error(400, "invalid_grant", "Token has been expired or revoked.");
      }
      const auto grant = it->second;
      const std::string token = new_access(grant);
      issued.push_back(token);
      json::Object answer = token_answer(token, grant);
      if (rotate_refresh_tokens) {
        refresh.erase(it);
        answer["refresh_token"] = new_refresh(grant);
      }
      return Reply::json(answer);
    }
    if (grant_type == kJwtBearerGrant) return jwt_bearer(pair_value(form, "assertion").value_or(""));
    return oauth_error(400, "unsupported_grant_type", "Invalid grant_type: " + grant_type);
  }

  Reply jwt_bearer(const std::string& assertion) {
    const auto first = assertion.find('.');
    const auto second = first == std::string::npos ? first : assertion.find('.', first + 1);
    if (second == std::string::npos) return oauth_error(400, "invalid_grant", "Invalid JWT.");
    const auto header_text = base64url_decode(std::string_view(assertion).substr(0, first));
    const auto claims_text = base64url_decode(std::string_view(assertion).substr(first + 1, second - first - 1));
    const auto signature = base64url_decode(std::string_view(assertion).substr(second + 1));
    if (!header_text || !claims_text || !signature) return oauth_error(400, "invalid_grant", "Invalid JWT.");
    json::Value header;
    json::Value claims;
    try {
      header = json::parse(*header_text);
      claims = json::parse(*claims_text);
    } catch (const json::ParseError&) {
      return oauth_error(400, "invalid_grant", "Invalid JWT.");
    }
    if (!header.is_object() || !claims.is_object() || header.as_object().if_contains("alg") == nullptr ||
        header.as_object().at("alg") != "RS256") {
      return oauth_error(400, "invalid_grant", "Invalid JWT.");
    }
    if (!verify_rs256(trusted_key().public_pem, std::string_view(assertion).substr(0, second), *signature)) {
      return oauth_error(400, "invalid_grant", "Invalid JWT Signature.");
    }
    const auto& c = claims.as_object();
    const auto text = [&](std::string_view name) {
      const auto* v = c.if_contains(name);
      return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    const auto number = [&](std::string_view name) -> long long {
      const auto* v = c.if_contains(name);
      return v != nullptr && v->is_int64() ? v->as_int64() : 0;
    };
    if (text("iss") != kServiceAccountEmail) return oauth_error(400, "invalid_grant", "Invalid issuer.");
    if (text("aud") != kTokenUri) return oauth_error(400, "invalid_grant", "Invalid audience.");
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    const long long iat = number("iat");
    const long long exp = number("exp");
    if (exp <= now || iat > now + 60 || exp - iat > 3600) {
      return oauth_error(400, "invalid_grant", "Invalid JWT: Token must be a short-lived token (60 minutes)");
    }
    const auto scopes = split_spaces(text("scope"));
    if (scopes.empty()) return oauth_error(400, "invalid_scope", "Invalid OAuth scope or ID token audience provided.");
    auto grant = std::make_shared<Grant>();
    grant->subject = text("sub");
    grant->email = grant->subject.empty() ? std::string(kServiceAccountEmail) : grant->subject;
    grant->scopes = scopes;
    grant->service_account = true;
    const std::string token = new_access(grant);
    issued.push_back(token);
    return Reply::json(json::Object{{"access_token", token}, {"expires_in", lifetime.count()}, {"token_type", "Bearer"}});
  }

  Reply revoke(const RecordedRequest& r) {
    if (revocation_unavailable) return oauth_error(503, "temporarily_unavailable", "Try again later.");
    const std::string token = pair_value(r.form(), "token").value_or(r.query_param("token").value_or(""));
    // Google may refuse an access token whose hour has run out, although its
    // grant (and refresh token) is still alive.
    if (const auto it = access.find(token);
        it != access.end() && !it->second.grant->revoked && Clock::now() < it->second.expires) {
      // Revoking an access token ends the whole grant, refresh token included.
      it->second.grant->revoked = true;
      return Reply::json(json::Object{});
    }
    if (const auto it = refresh.find(token); it != refresh.end() && !it->second->revoked) {
      it->second->revoked = true;
      return Reply::json(json::Object{});
    }
    return oauth_error(400, "invalid_token", "Token expired or revoked");
  }

  Reply tokeninfo(const RecordedRequest& r) {
    const std::string token = r.query_param("access_token").value_or(pair_value(r.form(), "access_token").value_or(""));
    const Access* a = live(token);
    if (a == nullptr) return oauth_error(400, "invalid_token", "Invalid Value");
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(a->expires - Clock::now()).count();
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(a->expires.time_since_epoch()).count();
    return Reply::json(json::Object{{"azp", a->grant->client_id},
                                    {"aud", a->grant->client_id},
                                    {"scope", join_spaces(a->grant->scopes)},
                                    {"exp", std::to_string(exp)},
                                    {"expires_in", std::to_string(left)},
                                    {"email", a->grant->email},
                                    {"email_verified", "true"}});
  }
};

bool google_token_request(const RecordedRequest& request) {
  return request.method == "POST" && request.path == "/token";
}

bool google_refresh_request(const RecordedRequest& request) {
  return google_token_request(request) && pair_value(request.form(), "grant_type") == "refresh_token";
}

FakeGoogle::FakeGoogle() : state_(std::make_unique<State>()) {
  (void)trusted_key();
  State* s = state_.get();
  const auto locked = [s](Reply (State::*member)(const RecordedRequest&)) {
    return [s, member](const RecordedRequest& r) {
      std::lock_guard lock(s->mutex);
      return (s->*member)(r);
    };
  };
  server_.on("GET", "/o/oauth2/auth", locked(&State::authorize));
  server_.on("POST", "/token", locked(&State::token));
  server_.on("POST", "/revoke", locked(&State::revoke));
  server_.on("*", "/tokeninfo", locked(&State::tokeninfo));
  server_.on("GET", "/oauth2/v2/userinfo", [this](const RecordedRequest& r) {
    const auto holder = token_holder(r);
    if (!holder) return unauthenticated(!bearer_token(r));
    if (const auto name = unknown_param(r, {})) return unknown_param_error(*name);
    std::lock_guard lock(state_->mutex);
    const auto it = state_->accounts.find(holder->email);
    if (it == state_->accounts.end()) return api_error(404, "Account not found", "notFound");
    const auto& a = it->second;
    return Reply::json(json::Object{{"id", a.id},
                                    {"email", a.email},
                                    {"verified_email", true},
                                    {"name", a.name},
                                    {"given_name", a.given_name},
                                    {"family_name", a.family_name},
                                    {"picture", "https://lh3.googleusercontent.com/a/fake-" + a.id}});
  });
  server_.on("GET", "/admin/directory/v1/groups", [this](const RecordedRequest& r) {
    const auto holder = token_holder(r);
    if (!holder) return unauthenticated(!bearer_token(r));
    if (!has_scope(holder->scopes, kGroupReadonlyScope) && !has_scope(holder->scopes, kGroupScope)) {
      return api_error(403, "Request had insufficient authentication scopes.", "insufficientPermissions");
    }
    if (!holder->service_account || holder->subject.empty()) {
      return api_error(403, "Not Authorized to access this resource/api", "forbidden");
    }
    static const std::set<std::string> kGroupsListParams{"customer", "domain",    "maxResults", "orderBy",
                                                         "pageToken", "query",    "sortOrder",  "userKey"};
    if (const auto name = unknown_param(r, kGroupsListParams)) return unknown_param_error(*name);
    const auto user_key = r.query_param("userKey");
    if (!user_key) return api_error(400, "Bad Request", "badRequest");
    long max_results = 200;
    std::size_t offset = 0;
    try {
      if (const auto m = r.query_param("maxResults")) max_results = std::stol(*m);
      if (const auto t = r.query_param("pageToken")) {
        if (t->rfind("grp-", 0) != 0) throw std::invalid_argument("page token");
        offset = std::stoul(t->substr(4));
      }
    } catch (const std::exception&) {
      return api_error(400, "Invalid Input", "invalid");
    }
    if (max_results < 1 || max_results > 200) return api_error(400, "Invalid Input: maxResults", "invalid");
    std::lock_guard lock(state_->mutex);
    if (const auto scripted = state_->scripted_groups.find(*user_key); scripted != state_->scripted_groups.end()) {
      return Reply::json(scripted->second);
    }
    const auto it = state_->groups.find(*user_key);
    if (it == state_->groups.end()) return api_error(404, "Resource Not Found: userKey", "notFound");
    const auto& all = it->second;
    if (offset > all.size()) return api_error(400, "Invalid Input", "invalid");
    json::Object answer{{"kind", "admin#directory#groups"}, {"etag", "\"fake-etag\""}};
    const std::size_t end = std::min(all.size(), offset + static_cast<std::size_t>(max_results));
    if (end > offset) {
      json::Array page;
      for (std::size_t i = offset; i < end; ++i) page.push_back(all[i]);
      answer["groups"] = std::move(page);
    }
    if (end < all.size()) answer["nextPageToken"] = "grp-" + std::to_string(end);
    return Reply::json(answer);
  });
}

FakeGoogle::~FakeGoogle() = default;

FakeServer& FakeGoogle::server() { return server_; }

std::string FakeGoogle::remap() const {
  std::string out;
  for (const char* host : kGoogleHosts) {
    if (!out.empty()) out.push_back(',');
    out += server_.remap_entry(host);
  }
  return out;
}

std::string FakeGoogle::fake_url(std::string_view real_url) const {
  const auto scheme_end = real_url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(real_url);
  const auto path_start = real_url.find('/', scheme_end + 3);
  return server_.base_url() + std::string(path_start == std::string_view::npos ? "/" : real_url.substr(path_start));
}

const std::string& FakeGoogle::client_id() const { return state_->client_id; }
const std::string& FakeGoogle::client_secret() const { return state_->client_secret; }

void FakeGoogle::add_account(FakeGoogleAccount account) {
  if (account.id.empty()) account.id = std::to_string(std::hash<std::string>{}(account.email) % 1000000000000ULL);
  std::lock_guard lock(state_->mutex);
  state_->accounts[account.email] = std::move(account);
}

void FakeGoogle::set_consenting_account(std::string email) {
  std::lock_guard lock(state_->mutex);
  state_->consenting = std::move(email);
}

void FakeGoogle::set_rotate_refresh_tokens(bool rotate) {
  std::lock_guard lock(state_->mutex);
  state_->rotate_refresh_tokens = rotate;
}

void FakeGoogle::fail_next_token_request() {
  server_.answer_next(google_token_request, Reply::text("Service Unavailable", 503));
}

void FakeGoogle::hold_next_refresh() { server_.hold(google_refresh_request, 1); }

void FakeGoogle::set_issue_refresh_tokens(bool issue) {
  std::lock_guard lock(state_->mutex);
  state_->issue_refresh_tokens = issue;
}

void FakeGoogle::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->lifetime = lifetime;
}

std::string FakeGoogle::issue_access_token(const std::string& email, std::vector<std::string> scopes) {
  std::lock_guard lock(state_->mutex);
  auto grant = std::make_shared<State::Grant>();
  grant->email = email;
  grant->scopes = std::move(scopes);
  grant->client_id = state_->client_id;
  return state_->new_access(grant);
}

std::string FakeGoogle::issue_refresh_token(const std::string& email, std::vector<std::string> scopes) {
  std::lock_guard lock(state_->mutex);
  auto grant = std::make_shared<State::Grant>();
  grant->email = email;
  grant->scopes = std::move(scopes);
  grant->client_id = state_->client_id;
  return state_->new_refresh(grant);
}

void FakeGoogle::expire_access_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  if (const auto it = state_->access.find(token); it != state_->access.end()) {
    it->second.expires = Clock::now() - std::chrono::seconds(1);
  }
}

void FakeGoogle::set_revocation_unavailable(bool unavailable) {
  std::lock_guard lock(state_->mutex);
  state_->revocation_unavailable = unavailable;
}

bool FakeGoogle::is_active(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return state_->live(token) != nullptr;
}

bool FakeGoogle::is_revoked(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  if (const auto it = state_->access.find(token); it != state_->access.end()) return it->second.grant->revoked;
  if (const auto it = state_->refresh.find(token); it != state_->refresh.end()) return it->second->revoked;
  return false;
}

int FakeGoogle::expired_tokens_presented() const {
  std::lock_guard lock(state_->mutex);
  return state_->expired_presented;
}

std::vector<std::string> FakeGoogle::issued_access_tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->issued;
}

std::string FakeGoogle::service_account_key_json() const { return key_json(trusted_key().private_pem); }

std::string FakeGoogle::untrusted_service_account_key_json() {
  static const RsaKey foreign = generate_rsa_key();
  return key_json(foreign.private_pem);
}

void FakeGoogle::set_user_groups(const std::string& user_key, std::vector<json::Object> groups) {
  std::lock_guard lock(state_->mutex);
  state_->groups[user_key] = std::move(groups);
}

void FakeGoogle::set_groups_answer(const std::string& user_key, json::Object answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripted_groups[user_key] = std::move(answer);
}

std::optional<std::string> FakeGoogle::bearer_token(const RecordedRequest& request) {
  constexpr std::string_view kPrefix = "Bearer ";
  const std::string header = request.header("Authorization");
  if (!header.starts_with(kPrefix)) return std::nullopt;
  return header.substr(kPrefix.size());
}

std::optional<FakeGoogleToken> FakeGoogle::token_holder(const RecordedRequest& request) const {
  const auto token = bearer_token(request);
  if (!token) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  const State::Access* access = state_->live(*token);
  if (access == nullptr) {
    if (const auto it = state_->access.find(*token);
        it != state_->access.end() && !it->second.grant->revoked && Clock::now() >= it->second.expires) {
      ++state_->expired_presented;
    }
    return std::nullopt;
  }
  const auto& g = *access->grant;
  return FakeGoogleToken{g.email, g.scopes, g.service_account, g.subject};
}

Reply FakeGoogle::unauthenticated(bool credential_missing) {
  return api_error(401,
                   credential_missing
                       ? "Request is missing required authentication credential. Expected OAuth 2 access token, "
                         "login cookie or other valid authentication credential."
                       : "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
                         "cookie or other valid authentication credential.",
                   credential_missing ? "required" : "authError")
      .with_header("WWW-Authenticate", "Bearer realm=\"https://accounts.google.com/\"");
}

Handler FakeGoogle::guarded(GoogleHandler handler) const {
  return [this, handler = std::move(handler)](const RecordedRequest& r) -> Reply {
    const auto holder = token_holder(r);
    if (!holder) return unauthenticated(!r.has_header("Authorization"));
    return handler(r, *holder);
  };
}

Handler FakeGoogle::guarded(Handler handler) const {
  return guarded([handler = std::move(handler)](const RecordedRequest& r, const FakeGoogleToken&) { return handler(r); });
}

const std::set<std::string>& FakeGoogle::standard_params() {
  static const std::set<std::string> params{"$.xgafv",     "access_token", "alt",       "callback",
                                            "fields",      "key",          "oauth_token", "prettyPrint",
                                            "quotaUser",   "upload_protocol", "uploadType"};
  return params;
}

std::optional<std::string> FakeGoogle::unknown_param(const RecordedRequest& request,
                                                     const std::set<std::string>& allowed,
                                                     const std::set<std::string>& standard) {
  for (const auto& [name, value] : request.query) {
    if (!allowed.contains(name) && !standard.contains(name)) return name;
  }
  return std::nullopt;
}

std::optional<std::string> FakeGoogle::unknown_member(const json::Object& body, const std::set<std::string>& allowed) {
  for (const auto& entry : body) {
    if (!allowed.contains(std::string(entry.key()))) return std::string(entry.key());
  }
  return std::nullopt;
}

Reply FakeGoogle::unknown_param_error(std::string_view name) {
  const std::string text(name);
  return invalid_payload_error("Invalid JSON payload received. Unknown name \"" + text +
                         "\": Cannot bind query parameter. Field '" + text + "' could not be found in request message.");
}

Reply FakeGoogle::unknown_member_error(std::string_view name) {
  return invalid_payload_error("Invalid JSON payload received. Unknown name \"" + std::string(name) + "\": Cannot find field.");
}

Reply FakeGoogle::not_found() { return api_error(404, "Requested entity was not found.", "notFound"); }

Reply FakeGoogle::oauth_error(int status, std::string_view error, std::string_view description) {
  return Reply::json(json::Object{{"error", error}, {"error_description", description}}, status);
}

namespace {

json::Object error_document(int status, const std::string& message, const std::string& reason) {
  static const std::map<int, std::string> kStatus{{400, "INVALID_ARGUMENT"}, {401, "UNAUTHENTICATED"},
                                                  {403, "PERMISSION_DENIED"}, {404, "NOT_FOUND"},
                                                  {429, "RESOURCE_EXHAUSTED"}, {500, "INTERNAL"}};
  const auto it = kStatus.find(status);
  return json::Object{{"code", status},
                      {"message", message},
                      {"errors", json::Array{json::Object{{"message", message}, {"domain", "global"}, {"reason", reason}}}},
                      {"status", it == kStatus.end() ? "UNKNOWN" : it->second}};
}

}  // namespace

Reply FakeGoogle::api_error(int status, std::string message, std::string reason) {
  return Reply::json(json::Object{{"error", error_document(status, message, reason)}}, status);
}

Reply FakeGoogle::invalid_payload_error(const std::string& message) {
  json::Object error = error_document(400, message, "invalid");
  // The message again, as the field violation of a google.rpc.BadRequest detail.
  error["details"] = json::Array{json::Object{{"@type", "type.googleapis.com/google.rpc.BadRequest"},
                                              {"fieldViolations", json::Array{json::Object{{"description", message}}}}}};
  return Reply::json(json::Object{{"error", std::move(error)}}, 400);
}

}  // namespace vesk::fakes
