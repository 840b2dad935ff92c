#include "fakes/fake_google_signin.hpp"

#include "fakes/fake_google.hpp"

#include <openssl/sha.h>

#include <utility>

namespace vesk::fakes {
namespace {

// base64url(SHA-256(verifier)) without padding: the S256 challenge.
std::string s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= sizeof digest; i += 3) {
    const unsigned n = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(n >> shift) & 63]);
  }
  const unsigned n = (digest[i] << 16) | (digest[i + 1] << 8);  // 32 = 30 + 2 bytes left
  out.push_back(kAlphabet[(n >> 18) & 63]);
  out.push_back(kAlphabet[(n >> 12) & 63]);
  out.push_back(kAlphabet[(n >> 6) & 63]);
  return out;
}

Reply oauth_error(std::string_view error, int status = 400) {
  return FakeGoogle::oauth_error(status, error, "Bad Request");
}

}  // namespace

FakeGoogleSignIn::FakeGoogleSignIn(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  server_.on("GET", "/o/oauth2/v2/auth", [this](const RecordedRequest& r) { return authorize(r); });
  server_.on("POST", "/token", [this](const RecordedRequest& r) { return token(r); });
  server_.on("*", "/tokeninfo", [this](const RecordedRequest& r) { return tokeninfo(r); });
  server_.on("GET", "/oauth2/v3/userinfo", [this](const RecordedRequest& r) { return userinfo(r); });
}

std::string FakeGoogleSignIn::remap() const {
  return server_.remap_entry("accounts.google.com") + "," + server_.remap_entry("oauth2.googleapis.com") + "," +
         server_.remap_entry("www.googleapis.com");
}

void FakeGoogleSignIn::set_account(Account account) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
}

void FakeGoogleSignIn::deny_next() {
  std::lock_guard lock(mutex_);
  deny_next_ = true;
}

void FakeGoogleSignIn::rotate_refresh_tokens() {
  std::lock_guard lock(mutex_);
  rotate_ = true;
}

void FakeGoogleSignIn::fail_next_token_request() {
  // Google's front end is down for every caller, whatever credentials it sent.
  server_.answer_next(google_token_request, Reply::text("Service Unavailable", 503));
}

void FakeGoogleSignIn::hold_next_refresh() { server_.hold(google_refresh_request, 1); }

void FakeGoogleSignIn::revoke_all() {
  std::lock_guard lock(mutex_);
  // An ended grant's access tokens stop working with its refresh tokens.
  refresh_tokens_.clear();
  access_tokens_.clear();
}

std::string FakeGoogleSignIn::issue_access_token(const Account& account, const std::string& audience,
                                                 const std::string& scope) {
  std::lock_guard lock(mutex_);
  return new_access_token(Issued{account, audience, scope});
}

std::vector<Pairs> FakeGoogleSignIn::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

std::size_t FakeGoogleSignIn::token_exchanges() const {
  std::lock_guard lock(mutex_);
  return exchanges_;
}

std::size_t FakeGoogleSignIn::refreshes() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

std::string FakeGoogleSignIn::new_access_token(const Issued& issued) {
  const std::string token = "ya29.fake-" + std::to_string(++counter_);
  access_tokens_[token] = issued;
  return token;
}

Reply FakeGoogleSignIn::authorize(const RecordedRequest& request) {
  const auto redirect_uri = request.query_param("redirect_uri");
  std::lock_guard lock(mutex_);
  authorizations_.push_back(request.query);
  if (request.query_param("client_id") != client_id_ || !redirect_uri ||
      request.query_param("response_type") != "code" || request.query_param("code_challenge_method") != "S256" ||
      !request.query_param("code_challenge")) {
    return oauth_error("invalid_request");
  }
  const char separator = redirect_uri->find('?') == std::string::npos ? '?' : '&';
  std::string location = *redirect_uri + separator;
  if (deny_next_) {
    deny_next_ = false;
    location += "error=access_denied";
  } else {
    const std::string code = "4/fake-code-" + std::to_string(++counter_);
    codes_[code] = Grant{account_, *redirect_uri, *request.query_param("code_challenge"),
                         request.query_param("scope").value_or("")};
    location += "code=" + percent_encode(code);
  }
  if (const auto state = request.query_param("state")) location += "&state=" + percent_encode(*state);
  return Reply::redirect(std::move(location));
}

Reply FakeGoogleSignIn::token(const RecordedRequest& request) {
  const Pairs form = request.form();
  if (pair_value(form, "client_id") != client_id_ || pair_value(form, "client_secret") != client_secret_) {
    return oauth_error("invalid_client", 401);
  }
  const auto grant_type = pair_value(form, "grant_type");
  std::lock_guard lock(mutex_);
  if (grant_type == "authorization_code") {
    const auto code = pair_value(form, "code");
    const auto grant = code ? codes_.find(*code) : codes_.end();
    if (grant == codes_.end()) return oauth_error("invalid_grant");
    const Grant granted = grant->second;
    codes_.erase(grant);
    const auto verifier = pair_value(form, "code_verifier");
    if (pair_value(form, "redirect_uri") != granted.redirect_uri || !verifier ||
        s256(*verifier) != granted.code_challenge) {
      return oauth_error("invalid_grant");
    }
    ++exchanges_;
    const Issued issued{granted.account, client_id_, granted.scope};
    const std::string refresh = "1//fake-refresh-" + std::to_string(++counter_);
    refresh_tokens_[refresh] = issued;
    return Reply::json(json::Object{{"access_token", new_access_token(issued)},
                                    {"expires_in", 3599},
                                    {"refresh_token", refresh},
                                    {"scope", granted.scope},
                                    {"token_type", "Bearer"},
                                    {"id_token", "fake.id.token"}});
  }
  if (grant_type == "refresh_token") {
    const auto refresh = pair_value(form, "refresh_token");
    const auto found = refresh ? refresh_tokens_.find(*refresh) : refresh_tokens_.end();
    if (found == refresh_tokens_.end()) return oauth_error("invalid_grant");
    ++refreshes_;
    const Issued issued = found->second;
    json::Object answer{{"access_token", new_access_token(issued)},
                        {"expires_in", 3599},
                        {"scope", issued.scope},
                        {"token_type", "Bearer"}};
    if (rotate_) {
      refresh_tokens_.erase(found);
      const std::string rotated = "1//fake-refresh-" + std::to_string(++counter_);
      refresh_tokens_[rotated] = issued;
      answer["refresh_token"] = rotated;
    }
    return Reply::json(answer);
  }
  return oauth_error("unsupported_grant_type");
}

Reply FakeGoogleSignIn::tokeninfo(const RecordedRequest& request) {
  auto token = request.query_param("access_token");
  if (!token) token = pair_value(request.form(), "access_token");
  std::lock_guard lock(mutex_);
  const auto found = token ? access_tokens_.find(*token) : access_tokens_.end();
  if (found == access_tokens_.end()) {
    return Reply::json(json::Object{{"error", "invalid_token"}, {"error_description", "Invalid Value"}}, 400);
  }
  const Issued& issued = found->second;
  json::Object info{{"azp", issued.audience},        {"aud", issued.audience},  {"sub", issued.account.sub},
                    {"scope", issued.scope},         {"exp", "4102444800"},     {"expires_in", "3599"},
                    {"email", issued.account.email}, {"access_type", "offline"}};
  if (issued.account.email_verified) info["email_verified"] = *issued.account.email_verified ? "true" : "false";
  return Reply::json(info);
}

Reply FakeGoogleSignIn::userinfo(const RecordedRequest& request) {
  const auto token = FakeGoogle::bearer_token(request);
  std::lock_guard lock(mutex_);
  const auto found = token ? access_tokens_.find(*token) : access_tokens_.end();
  if (found == access_tokens_.end()) return oauth_error("invalid_token", 401);
  if (const auto name = FakeGoogle::unknown_param(request, {})) return FakeGoogle::unknown_param_error(*name);
  const Account& account = found->second.account;
  json::Object user{{"sub", account.sub},
                    {"email", account.email},
                    {"name", account.name},
                    {"picture", "https://lh3.googleusercontent.com/a/fake"}};
  if (account.email_verified) user["email_verified"] = *account.email_verified;
  return Reply::json(user);
}

}  // namespace vesk::fakes
